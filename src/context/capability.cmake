target_sources(kelmi_context PRIVATE ${CMAKE_CURRENT_LIST_DIR}/capability.cpp)
