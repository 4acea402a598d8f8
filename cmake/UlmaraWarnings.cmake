# Warnings of the project's own targets.
#
# -Wall -Wextra -Wpedantic always; -Werror only with ULMARA_WERROR (on in CI,
# off by default), so that a packager's build with another compiler version
# never fails on a warning that compiler newly reports.
#
# ulmara_warnings() is called once, at the end of the top-level CMakeLists.txt:
# it walks every directory of the project and gives each target built from the
# project's sources these options, so a new target needs no call of its own.
# Imported targets (GoogleTest, CLI11, ...) are never touched.

option(ULMARA_WERROR "Treat warnings of the project's own targets as errors" OFF)

# GCC 12 and older, at -O3, report -Warray-bounds, -Wstringop-overread,
# -Wrestrict and -Wstringop-overflow inside libstdc++'s own inlined
# std::string / std::vector code (char_traits.h, stl_algobase.h): false
# positives about code that is not the project's, and they turn up in a new
# target as soon as it copies strings. With GCC 12 and older those four
# warnings, and only those, are off for the project's targets; every other
# warning still counts, and newer compilers keep all four.
set(ULMARA_GCC12_O3_FALSE_POSITIVES
  -Wno-array-bounds -Wno-stringop-overread -Wno-restrict -Wno-stringop-overflow)

# GCC's sanitizer instrumentation makes its flow analysis report
# -Wmaybe-uninitialized inside libstdc++ (std::function in std::regex, GCC 12 at
# -O1 with -fsanitize=address). The normal and Release builds still check that
# warning; the sanitizer builds are there for what runs, so there it is off.
set(ULMARA_GCC_SANITIZER_FALSE_POSITIVES -Wno-maybe-uninitialized)

function(_ulmara_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _ulmara_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(ulmara_warnings)
  _ulmara_collect_targets(${PROJECT_SOURCE_DIR} targets)
  set(options -Wall -Wextra -Wpedantic)
  if(ULMARA_WERROR)
    list(APPEND options -Werror)
  endif()
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      target_compile_options(${target} PRIVATE ${options})
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
        target_compile_options(${target} PRIVATE ${ULMARA_GCC12_O3_FALSE_POSITIVES})
      endif()
      if(ULMARA_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${target} PRIVATE ${ULMARA_GCC_SANITIZER_FALSE_POSITIVES})
      endif()
    endif()
  endforeach()
endfunction()
