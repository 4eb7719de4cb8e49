# The HTTP head parser and chunked decoder of the WebSocket upgrade.
if(TARGET picohttpparser)
	corv_add_fuzzer(http_parser SOURCES ${CMAKE_CURRENT_LIST_DIR}/../fuzz_http_parser.cpp LIBS picohttpparser)
endif()
