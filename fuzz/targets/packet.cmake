# The broker's packet reader and dispatcher over one connection.
if(TARGET corvelane_core)
	corv_add_fuzzer(packet SOURCES ${CMAKE_CURRENT_LIST_DIR}/../fuzz_packet.cpp LIBS corvelane_core)
endif()
