# The build settings of the shell, in one place. Defaults are placeholders in a reserved domain;
# the "test" preset sets the values that the local test platform answers for.
set(KELMI_MAKER_DOMAIN "kelmi.example" CACHE STRING "The maker's domain (web pages on its sub-domains may call commands)")
set(KELMI_WEB_ORIGIN "https://app.kelmi.example" CACHE STRING "https origin of the web platform (panel page and web API)")
set(KELMI_SIBLING_ORIGIN "https://sibling.kelmi.example" CACHE STRING "https origin of the sibling service on the maker's domain")
set(KELMI_VAULT_SERVICE "example.kelmi.desktop.signin" CACHE STRING "Secret-store service name shared by the maker's desktop apps")
set(KELMI_APP_IDENTIFIER "example.kelmi.desktop.notes-wiki" CACHE STRING "Application identifier (reverse-domain form)")

# What the product is, the same in every build: the package information of the application
# context and the packaging read these (and the project's version and description, CMakeLists.txt).
set(KELMI_PRODUCT_NAME "Kelmi-notes-wiki")
set(KELMI_AUTHORS "Kelmi")
set(KELMI_PACKAGE_NAME "kelmi_notes_wiki")

# Only the layers that link kelmi_settings see the header: it has a folder of its own, apart from
# the other generated headers.
configure_file(${PROJECT_SOURCE_DIR}/src/common/build_settings.h.in
               ${PROJECT_BINARY_DIR}/settings/kelmi/build_settings.h @ONLY)
add_library(kelmi_settings INTERFACE)
target_include_directories(kelmi_settings INTERFACE ${PROJECT_BINARY_DIR}/settings)
