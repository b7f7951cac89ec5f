# The texts the program prints whole live as files under src/texts/, byte for byte what is
# printed (usage.txt keeps the trailing blank of its line "part of the "); the tests read the
# same files. Here each becomes a C++ string in the generated texts.inc, included by
# src/texts.cpp: kBannerText from banner.txt, and so on.
function(seaslab_texts target)
  set(texts_dir ${PROJECT_SOURCE_DIR}/src/texts)
  set(generated_dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
  set(delimiter "seaslab_text") # of the raw string literals
  set(content "// Made by cmake/texts.cmake from src/texts/: edit the texts there.\n")
  foreach(name banner usage help version)
    set(file ${texts_dir}/${name}.txt)
    file(READ ${file} text)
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
