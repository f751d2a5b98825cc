# cmake -DPROGRAM=<file> -P CheckSharedObjects.cmake
# Fails when PROGRAM loads a shared object other than glibc's (libc, libm,
# the loader, the vDSO): a library meant to be linked in has come back as a
# shared one.
execute_process(COMMAND ldd ${PROGRAM} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ldd ${PROGRAM}: ${err}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(extra)
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^(linux-vdso\\.so|libc\\.so|libm\\.so|/lib64/ld-linux)")
    continue()
  endif()
  list(APPEND extra "${line}")
endforeach()
if(extra)
  list(JOIN extra "\n  " extra)
  message(FATAL_ERROR "${PROGRAM} loads shared objects beyond glibc's:\n  ${extra}")
endif()
