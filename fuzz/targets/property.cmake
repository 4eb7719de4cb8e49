# Property blocks (protocol layer, client build, without the client library: its doubles are linked).
if(TARGET corv_proto_client)
	corv_add_fuzzer(property SOURCES ${CMAKE_CURRENT_LIST_DIR}/../fuzz_property.cpp
		${CMAKE_CURRENT_LIST_DIR}/../client_library_doubles.cpp LIBS corv_proto_client)
endif()
