# Installation: `cmake --install <build> [--prefix P]` puts every deliverable in the usual GNU
# directories: programs in bin/ (the broker and the admin tools too), libcorvelane and
# libcorvelanepp in lib/, the plugins in lib/corvelane/, the public headers in include/ and the
# pkg-config files in lib/pkgconfig/. Run paths are relative ($ORIGIN), so an installed tree works
# wherever it lands, --prefix and DESTDIR included.
#
# The deliverables are found by walking the build's directories (tests, benchmarks and fuzz
# programs excepted), so a program or plugin added later is installed without touching this file.

set(corv_install_skip_dirs tests bench fuzz deps)

function(corv_collect_targets dir out)
	set(found)
	get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
	foreach(t ${targets})
		get_target_property(type ${t} TYPE)
		if(type STREQUAL "EXECUTABLE" OR type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
			list(APPEND found ${t})
		endif()
	endforeach()
	get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
	foreach(sub ${subdirs})
		file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${sub})
		string(REGEX REPLACE "/.*" "" top "${rel}")
		if(top IN_LIST corv_install_skip_dirs)
			continue()
		endif()
		corv_collect_targets(${sub} sub_found)
		list(APPEND found ${sub_found})
	endforeach()
	set(${out} ${found} PARENT_SCOPE)
endfunction()

corv_collect_targets(${PROJECT_SOURCE_DIR} corv_deliverables)
list(REMOVE_DUPLICATES corv_deliverables)

set(corv_plugin_dir ${CMAKE_INSTALL_LIBDIR}/corvelane)
foreach(t ${corv_deliverables})
	get_target_property(type ${t} TYPE)
	if(type STREQUAL "EXECUTABLE")
		set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
		install(TARGETS ${t} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
	elseif(type STREQUAL "SHARED_LIBRARY")
		set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN")
		install(TARGETS ${t} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
	else()
		set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN/..")
		install(TARGETS ${t} LIBRARY DESTINATION ${corv_plugin_dir})
	endif()
endforeach()

install(FILES
	${PROJECT_SOURCE_DIR}/include/corvelane.h
	${PROJECT_SOURCE_DIR}/include/corvelane.hpp
	${PROJECT_SOURCE_DIR}/include/corvelane_broker.h
	${PROJECT_SOURCE_DIR}/include/corvelane_plugin.h
	${PROJECT_SOURCE_DIR}/include/mqtt_protocol.h
	DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# pkg-config files that find their prefix from where they are (${pcfiledir}): right after
# --prefix or DESTDIR as well.
set(corv_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
	set(CORV_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
	file(RELATIVE_PATH corv_pc_up "/corv-prefix/${corv_pc_dir}" "/corv-prefix")
	string(REGEX REPLACE "/$" "" corv_pc_up "${corv_pc_up}")
	set(CORV_PC_PREFIX "\${pcfiledir}/${corv_pc_up}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
	set(CORV_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
	set(CORV_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
	set(CORV_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
	set(CORV_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
foreach(pc corvelane corvelanepp)
	configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
	install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${corv_pc_dir})
endforeach()
