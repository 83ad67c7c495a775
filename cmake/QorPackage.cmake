# qor_package(NAME <lib> DEPS <targets...>)
# One static library per package from every .cpp in the current folder and its
# sub-folders; an interface library while the package has no sources yet.
function(qor_package)
    cmake_parse_arguments(P "" "NAME" "DEPS" ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    if(sources)
        add_library(${P_NAME} STATIC ${sources} ${headers})
        target_include_directories(${P_NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
        target_link_libraries(${P_NAME} PUBLIC ${P_DEPS})
    else()
        add_library(${P_NAME} INTERFACE)
        target_include_directories(${P_NAME} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
        target_link_libraries(${P_NAME} INTERFACE ${P_DEPS})
    endif()
endfunction()

# qor_test_suite(NAME <exe> DEPS <targets...>)
# One GoogleTest executable from every .cpp in the current folder and its sub-folders.
function(qor_test_suite)
    cmake_parse_arguments(P "" "NAME" "DEPS" ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    if(NOT sources)
        return()
    endif()
    add_executable(${P_NAME} ${sources})
    target_link_libraries(${P_NAME} PRIVATE ${P_DEPS} qor_test_support GTest::gtest GTest::gmock)
    gtest_discover_tests(${P_NAME}
        DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QOR_LOOPBACK_ONLY=1"
                   TIMEOUT 300)
endfunction()
