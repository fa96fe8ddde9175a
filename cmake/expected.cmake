# The C++ reference's facts, made from tests/expected.toml (mark, footer, changed bytes) into the
# build tree whenever that file changes; quillmar_expected(TARGET) lets TARGET include reference.h.
set(quillmar_expected_source ${CMAKE_CURRENT_LIST_DIR}/../tests/expected.toml)
set(quillmar_expected_maker ${CMAKE_CURRENT_LIST_DIR}/../tests/make_reference.py)

function(quillmar_expected target)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/expected)
  set(header ${folder}/expected.h)
  # One rule for the header in each folder of the build tree, however many targets use it.
  get_property(made DIRECTORY PROPERTY quillmar_expected_made)
  if(NOT made)
    set_property(DIRECTORY PROPERTY quillmar_expected_made ON)
    add_custom_command(OUTPUT ${header}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
                       COMMAND ${Python3_EXECUTABLE} ${quillmar_expected_maker}
                               ${quillmar_expected_source} ${header}
                       DEPENDS ${quillmar_expected_source} ${quillmar_expected_maker} VERBATIM)
  endif()
  target_sources(${target} PRIVATE ${header})
  target_include_directories(${target} PRIVATE ${folder})
endfunction()
