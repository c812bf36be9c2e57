# Prints how much bigger the program that calls VendorFromMAC is than the one that does not,
# in the sections that are loaded (text, data, bss), as `size` counts them.
# Run as: cmake -DSIZE_TOOL=size -DWITH=prog -DWITHOUT=prog -P oui_size.cmake
if(NOT SIZE_TOOL)
  message(FATAL_ERROR "oui_size: no size tool found")
endif()

function(loaded_bytes file out_text out_data out_total)
  execute_process(COMMAND ${SIZE_TOOL} --format=berkeley ${file}
                  OUTPUT_VARIABLE output RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "oui_size: ${SIZE_TOOL} ${file} failed")
  endif()
  # Second line: text data bss dec hex filename
  string(REGEX MATCH "\n *([0-9]+)[ \t]+([0-9]+)[ \t]+([0-9]+)[ \t]+([0-9]+)" _ "${output}")
  set(${out_text} ${CMAKE_MATCH_1} PARENT_SCOPE)
  set(${out_data} ${CMAKE_MATCH_2} PARENT_SCOPE)
  set(${out_total} ${CMAKE_MATCH_4} PARENT_SCOPE)
endfunction()

loaded_bytes(${WITH} with_text with_data with_total)
loaded_bytes(${WITHOUT} without_text without_data without_total)
math(EXPR text "${with_text} - ${without_text}")
math(EXPR data "${with_data} - ${without_data}")
math(EXPR total "${with_total} - ${without_total}")
math(EXPR kib "(${total} + 512) / 1024")
message("MAC vendor table adds ${total} bytes (${kib} KiB) to a program: "
        "text+rodata ${text}, data ${data}")
