# The broker configuration file parser.
if(TARGET corvelane_core)
	corv_add_fuzzer(config SOURCES ${CMAKE_CURRENT_LIST_DIR}/../fuzz_config.cpp LIBS corvelane_core)
endif()
