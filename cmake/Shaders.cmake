find_program(GLSLC glslc REQUIRED)
find_program(SPIRV_OPT spirv-opt REQUIRED)

# Debug information in the SPIR-V (glslc -g): validation reports about a
# shader (GPU-assisted ones among them) then name the source file and line.
option(QM_SHADER_DEBUG_INFO "Compile the shaders with debug information" OFF)
set(QM_SHADER_DEBUG_FLAGS)
if(QM_SHADER_DEBUG_INFO)
  set(QM_SHADER_DEBUG_FLAGS -g)
endif()

# qm_compile_shaders(TARGET name OUTPUT_DIR dir SOURCES a.vert b.comp ...
#                    [INCLUDES dir ...] [DEPENDS header ...])
# Compiles each GLSL source to OUTPUT_DIR/<file name>.spv (prepass.vert ->
# prepass.vert.spv) and makes TARGET depend on all of them. TARGET's property
# QM_SHADER_SOURCES lists the sources' file names (prepass.vert ...), for
# the tests that compare them with the pipeline tables and validate each
# program.
#
# glslc compiles without optimising and spirv-opt then optimises as glslc -O
# does, but keeps the names (OpName) that glslc -O strips: the program
# checks a module's push-constant block by the name of its record before it
# builds a pipeline from it. After -O, spirv-opt also removes the entry
# points' unused interface variables, as newer glslc -O does (Debian 13's;
# on Debian 12 that finds nothing). Stripped of their names, the modules
# equal glslc -O's byte for byte on Debian 12, and on Debian 13 up to the
# order of the entry point's interface list.
function(qm_compile_shaders)
  cmake_parse_arguments(ARG "" "TARGET;OUTPUT_DIR" "SOURCES;INCLUDES;DEPENDS" ${ARGN})
  set(outputs)
  set(names)
  set(include_flags)
  foreach(dir ${ARG_INCLUDES})
    list(APPEND include_flags -I "${dir}")
  endforeach()
  foreach(src ${ARG_SOURCES})
    get_filename_component(name "${src}" NAME)
    get_filename_component(abs "${src}" ABSOLUTE)
    set(out "${ARG_OUTPUT_DIR}/${name}.spv")
    set(unoptimised "${CMAKE_CURRENT_BINARY_DIR}/unoptimised/${name}.spv")
    add_custom_command(
      OUTPUT "${out}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${ARG_OUTPUT_DIR}" "${CMAKE_CURRENT_BINARY_DIR}/unoptimised"
      COMMAND ${GLSLC} --target-env=vulkan1.3 ${QM_SHADER_DEBUG_FLAGS} -Werror ${include_flags}
              -MD -MF "${out}.d" -MT "${out}" -o "${unoptimised}" "${abs}"
      COMMAND ${SPIRV_OPT} -O --remove-unused-interface-variables --eliminate-dead-code-aggressive
              --scalar-block-layout --target-env=vulkan1.3 "${unoptimised}" -o "${out}"
      DEPENDS "${abs}" ${ARG_DEPENDS}
      DEPFILE "${out}.d"
      COMMENT "glslc ${name}"
      VERBATIM)
    list(APPEND outputs "${out}")
    list(APPEND names "${name}")
  endforeach()
  add_custom_target(${ARG_TARGET} ALL DEPENDS ${outputs})
  set_property(TARGET ${ARG_TARGET} PROPERTY QM_SHADER_SOURCES ${names})
endfunction()
