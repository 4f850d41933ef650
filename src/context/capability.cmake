# The permission manifests, the resolved capability and its patterns.
target_sources(kelmi_context PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/capability.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manifests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/url_pattern.cpp)
