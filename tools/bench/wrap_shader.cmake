# cmake -DPROGRAM=in.vert -DEPILOGUE=epilogue.glsl -DOUTPUT=out.vert -P wrap_shader.cmake
#
# Writes a variant of a shader program: the program with its entry point
# renamed program_main, followed by the epilogue, which defines a main that
# calls program_main and then changes its results.
file(READ "${PROGRAM}" program)
file(READ "${EPILOGUE}" epilogue)
string(REGEX REPLACE "^#version [0-9]+[^\n]*\n" "" body "${program}")
if(body STREQUAL program)
  message(FATAL_ERROR "${PROGRAM} does not start with a #version line")
endif()
file(WRITE "${OUTPUT}.tmp" "#version 460\n// Generated from ${PROGRAM} and ${EPILOGUE}.\n#define main program_main\n${body}\n#undef main\n${epilogue}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
