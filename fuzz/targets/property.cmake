# Property blocks (protocol layer, client build).
if(TARGET corv_proto_client)
	corv_add_fuzzer(property SOURCES ${CMAKE_CURRENT_LIST_DIR}/../fuzz_property.cpp LIBS corv_proto_client)
endif()
