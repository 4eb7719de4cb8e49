# The WebSocket upgrade and frame reader, and the PROXY protocol readers, over a socket pair.
if(TARGET corvelane_core)
	corv_add_fuzzer(websockets SOURCES ${CMAKE_CURRENT_LIST_DIR}/../fuzz_websockets.cpp LIBS corvelane_core)
	corv_add_fuzzer(proxy SOURCES ${CMAKE_CURRENT_LIST_DIR}/../fuzz_proxy.cpp LIBS corvelane_core)
endif()
