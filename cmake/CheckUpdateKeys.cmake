# Refuses, at configure time, trusted update keys that would let a manifest through without
# its private key: a key that is not 32 bytes in 64 hexadecimal digits, not a canonical
# encoding of a curve point, or of small order. Each such key is named.
#
# The point checks are the program's own (qor/core/selfupdate/ed25519.cpp), built into a
# small checker that runs once here, and only when keys are configured.

set(_QOR_KEY_CHECK_ROOT "${CMAKE_CURRENT_LIST_DIR}/..")

function(qor_check_update_keys keys)
    set(faults "")
    set(well_formed "")
    foreach(key IN LISTS keys)
        string(STRIP "${key}" key)
        if(key STREQUAL "")
            continue()
        endif()
        string(LENGTH "${key}" digits)
        if(NOT key MATCHES "^[0-9a-fA-F]+$")
            list(APPEND faults "trusted update key ${key} is not hexadecimal text")
        elseif(NOT digits EQUAL 64)
            list(APPEND faults "trusted update key ${key} is not 32 bytes")
        else()
            list(APPEND well_formed "${key}")
        endif()
    endforeach()

    if(well_formed)
        find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
        try_run(run_result compile_result
            "${CMAKE_BINARY_DIR}/qor_update_key_check"
            SOURCES "${_QOR_KEY_CHECK_ROOT}/cmake/check_update_keys.cpp"
                    "${_QOR_KEY_CHECK_ROOT}/qor/core/selfupdate/ed25519.cpp"
            CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${_QOR_KEY_CHECK_ROOT}"
            LINK_LIBRARIES OpenSSL::Crypto
            CXX_STANDARD 20
            CXX_STANDARD_REQUIRED ON
            COMPILE_OUTPUT_VARIABLE compile_output
            RUN_OUTPUT_VARIABLE run_output
            ARGS ${well_formed})
        if(NOT compile_result)
            message(FATAL_ERROR "The checker of QOR_UPDATE_PUBLIC_KEYS does not build:\n${compile_output}")
        endif()
        if(NOT run_result EQUAL 0)
            string(STRIP "${run_output}" run_output)
            string(REPLACE "\n" ";" run_lines "${run_output}")
            list(APPEND faults ${run_lines})
        endif()
    endif()

    if(faults)
        list(JOIN faults "\n  " text)
        message(FATAL_ERROR "QOR_UPDATE_PUBLIC_KEYS holds keys that cannot be trusted:\n  ${text}")
    endif()
endfunction()
