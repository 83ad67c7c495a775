# The read-only files the program finds beside its executable (the DCC plugins, the data and
# assets folders) are kept in step in the build folder, so the program runs from a build tree.
set(QOR_RUNTIME_DIR ${PROJECT_BINARY_DIR})

set(runtime_commands)
foreach(folder qor_plugins data assets)
    list(APPEND runtime_commands
        COMMAND ${CMAKE_COMMAND} -DSRC=${PROJECT_SOURCE_DIR}/${folder} -DDST=${QOR_RUNTIME_DIR}/${folder}
                -P ${PROJECT_SOURCE_DIR}/cmake/SyncTree.cmake)
endforeach()
add_custom_target(qor_runtime_files ALL ${runtime_commands}
    COMMENT "Copying qor_plugins, data and assets beside the executable" VERBATIM)

if(TARGET qorvane)
    set_target_properties(qorvane PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QOR_RUNTIME_DIR})
    add_dependencies(qorvane qor_runtime_files)
endif()
foreach(suite qor_tests_server qor_tests_ui qor_tests_app)
    if(TARGET ${suite})
        add_dependencies(${suite} qor_runtime_files)
    endif()
endforeach()

# The DCC plugins shipped as Python files must at least compile, and the placeholders must
# load outside their hosts without failing.
if(QOR_BUILD_TESTS)
    find_package(Python3 COMPONENTS Interpreter)
    if(Python3_Interpreter_FOUND)
        add_test(NAME qor_plugins.placeholders
            COMMAND ${Python3_EXECUTABLE} -B -m unittest discover -s ${PROJECT_SOURCE_DIR}/tests/plugins -v)
        set_tests_properties(qor_plugins.placeholders PROPERTIES
            ENVIRONMENT "QOR_PLUGINS_DIR=${QOR_RUNTIME_DIR}/qor_plugins;PYTHONDONTWRITEBYTECODE=1")
    endif()
endif()
