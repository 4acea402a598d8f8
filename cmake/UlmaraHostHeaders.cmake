# For a cross build: the header-only libraries of the build machine (CLI11,
# nlohmann_json) as packages of the target. Their own package files name
# /usr/include, which would put the build machine's system headers in front of
# the target's; here only their own directories are staged and offered.
set(_ulmara_stage ${CMAKE_BINARY_DIR}/host-headers)
foreach(_pkg "CLI11;CLI;CLI11::CLI11;2.0" "nlohmann_json;nlohmann;nlohmann_json::nlohmann_json;3.11")
  list(GET _pkg 0 _name)
  list(GET _pkg 1 _dir)
  list(GET _pkg 2 _target)
  list(GET _pkg 3 _version)
  if(NOT EXISTS /usr/include/${_dir})
    continue()
  endif()
  file(MAKE_DIRECTORY ${_ulmara_stage}/include ${_ulmara_stage}/${_name})
  file(CREATE_LINK /usr/include/${_dir} ${_ulmara_stage}/include/${_dir} SYMBOLIC)
  file(WRITE ${_ulmara_stage}/${_name}/${_name}Config.cmake
    "if(NOT TARGET ${_target})\n"
    "  add_library(${_target} INTERFACE IMPORTED)\n"
    "  set_target_properties(${_target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_ulmara_stage}/include)\n"
    "endif()\n")
  file(WRITE ${_ulmara_stage}/${_name}/${_name}ConfigVersion.cmake
    "set(PACKAGE_VERSION ${_version})\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n")
  set(${_name}_DIR ${_ulmara_stage}/${_name} CACHE PATH "" FORCE)
endforeach()
