# Configures the key-check project with sound keys (which must pass) and with a list that
# holds one key of each kind that cannot be trusted (which must fail, naming each of them).
# Run with -DQOR_SOURCE_DIR=... -DWORK_DIR=... -P run.cmake.

set(good "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")
set(other "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c")
set(small "0100000000000000000000000000000000000000000000000000000000000000")
set(small8 "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a")
set(off_curve "0200000000000000000000000000000000000000000000000000000000000000")
set(non_canonical "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")
set(short "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f70751")
set(not_hex "zz5a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")

function(configure name keys out_result out_output)
    file(REMOVE_RECURSE "${WORK_DIR}/${name}")
    execute_process(
        COMMAND ${CMAKE_COMMAND} -S "${CMAKE_CURRENT_LIST_DIR}" -B "${WORK_DIR}/${name}"
                "-DQOR_SOURCE_DIR=${QOR_SOURCE_DIR}" "-DQOR_UPDATE_PUBLIC_KEYS=${keys}"
        RESULT_VARIABLE result
        OUTPUT_VARIABLE output
        ERROR_VARIABLE output)
    set(${out_result} "${result}" PARENT_SCOPE)
    set(${out_output} "${output}" PARENT_SCOPE)
endfunction()

configure(sound "${good}; ${other}" result output)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "Sound keys were refused:\n${output}")
endif()

configure(unsound "${good};${small};${small8};${off_curve};${non_canonical};${short};${not_hex}" result output)
if(result EQUAL 0)
    message(FATAL_ERROR "Keys that cannot be trusted were accepted:\n${output}")
endif()
foreach(pair IN ITEMS "${small}|is of small order" "${small8}|is of small order"
                      "${off_curve}|is not a canonical encoding of a curve point"
                      "${non_canonical}|is not a canonical encoding of a curve point"
                      "${short}|is not 32 bytes" "${not_hex}|is not hexadecimal text")
    string(REPLACE "|" " " expected "trusted update key ${pair}")
    string(FIND "${output}" "${expected}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "The refusal does not say \"${expected}\":\n${output}")
    endif()
endforeach()
string(FIND "${output}" "key ${good}" at)
if(NOT at EQUAL -1)
    message(FATAL_ERROR "A sound key was named as unsafe:\n${output}")
endif()
