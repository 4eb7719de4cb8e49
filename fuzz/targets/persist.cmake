# The persistence file reader and the restore of the broker state from it.
if(TARGET corvelane_core)
	corv_add_fuzzer(persist SOURCES ${CMAKE_CURRENT_LIST_DIR}/../fuzz_persist.cpp LIBS corvelane_core)
endif()
