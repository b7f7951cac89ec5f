# The texts the program prints whole live as files under src/texts/, byte for byte what is
# printed (usage.txt keeps the trailing blank of its line "part of the "); the tests read the
# same files. Here each becomes a C++ string in the generated texts.inc, included by
# src/texts.cpp: kBannerText from banner.txt, and so on.
function(seaslab_texts target)
  set(texts_dir ${PROJECT_SOURCE_DIR}/src/texts)
  set(generated_dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
  set(delimiter "seaslab_text") # of the raw string literals
  # The banner and the bare call's help text are the program's as they always were, byte for
  # byte: an edit, or an editor that strips the blank at the end of a line, stops the build.
  set(kept_banner 020d21b9e99fdb1c984c76207eb1e400d8fd30753a1362d3b0524dea47d230b1)
  set(kept_usage 6921200e35c26e6da2ddb4d6baf0c00308ce8388a009af86d82e01f18bcd1805)
  set(content "// Made by cmake/texts.cmake from src/texts/: edit the texts there.\n")
  foreach(name banner usage help version)
    set(file ${texts_dir}/${name}.txt)
    file(READ ${file} text)
    if(DEFINED kept_${name})
      file(SHA256 ${file} digest)
      if(NOT digest STREQUAL kept_${name})
        message(FATAL_ERROR "${file}: not the text the program has always printed")
      endif()
    endif()
    if(text MATCHES "\\)${delimiter}\"" OR text MATCHES "\r")
      message(FATAL_ERROR "${file}: holds \")${delimiter}\" or a carriage return")
    endif()
    string(SUBSTRING ${name} 0 1 first)
    string(TOUPPER ${first} first)
    string(SUBSTRING ${name} 1 -1 rest)
    string(APPEND content "constexpr std::string_view k${first}${rest}Text = R\"${delimiter}(${text})${delimiter}\";\n")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  endforeach()
  # Written only when it changes, so that an unchanged text rebuilds nothing.
  set(output ${generated_dir}/texts.inc)
  set(old "")
  if(EXISTS ${output})
    file(READ ${output} old)
  endif()
  if(NOT old STREQUAL content)
    file(WRITE ${output} "${content}")
  endif()
  target_include_directories(${target} PRIVATE ${generated_dir})
endfunction()
