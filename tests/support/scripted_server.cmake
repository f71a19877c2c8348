# nimbra_scripted_server: the scripted loopback HTTP server that client tests talk to.
# Include this file from any tests/<module>/*.cmake that needs it; it defines the target once.
include_guard(GLOBAL)
add_library(nimbra_scripted_server STATIC ${CMAKE_CURRENT_LIST_DIR}/scripted_server.cpp)
target_include_directories(nimbra_scripted_server PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(nimbra_scripted_server PUBLIC Threads::Threads)
if(WIN32)
  target_link_libraries(nimbra_scripted_server PUBLIC ws2_32)
endif()
