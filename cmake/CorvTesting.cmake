# corv_add_unit_tests(<name> DIR <dir> LIBS <libs...>)
# Builds every *.cpp in <dir> into one GoogleTest program and registers its cases with CTest.
find_package(GTest REQUIRED)
include(GoogleTest)

function(corv_add_unit_tests name)
	cmake_parse_arguments(ARG "" "DIR" "LIBS" ${ARGN})
	file(GLOB sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
	if(NOT sources)
		return()
	endif()
	add_executable(${name} ${sources})
	if(CMAKE_INTERPROCEDURAL_OPTIMIZATION)
		# Once link-time optimisation inlines std::vector::insert into the test code, GCC 12 reports
		# an overflow that cannot happen; the test programs are the only place it shows.
		target_link_options(${name} PRIVATE -Wno-stringop-overflow)
	endif()
	target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
	gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
		PROPERTIES ENVIRONMENT "CORV_TEST_SRCDIR=${PROJECT_SOURCE_DIR}")
endfunction()
