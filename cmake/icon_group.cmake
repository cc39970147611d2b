# Renders the program icon from an SVG at every size of the icon group and writes a resource script
# that holds the images as PNG-compressed icons (RT_ICON, ids 1..n) and the group directory that lists
# them (RT_GROUP_ICON, id 1). Run as: cmake -DSVG=… -DOUT=<folder> -DRSVG=<rsvg-convert> -P icon_group.cmake
set(sizes 16 20 24 32 48 64 128 256)
list(LENGTH sizes count)
set(images "")
set(entries "")
set(id 0)
foreach(size IN LISTS sizes)
  math(EXPR id "${id} + 1")
  set(png "${OUT}/icon-${size}.png")
  execute_process(COMMAND "${RSVG}" --width=${size} --height=${size} --format=png --output=${png} "${SVG}"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT EXISTS "${png}")
    message(FATAL_ERROR "rendering ${SVG} at ${size} px failed")
  endif()
  file(SIZE "${png}" bytes)
  # A group entry: width and height as one byte each (256 is written as 0), colour count, reserved,
  # planes, bits per pixel, image bytes (32-bit), image id. Plain numbers are 16-bit words, "L" 32-bit.
  math(EXPR side "${size} % 256")
  math(EXPR wh "${side} + ${side} * 256")
  string(APPEND entries "  ${wh}, 0, 1, 32, ${bytes}L, ${id},\n")
  string(APPEND images "${id} 3 \"${png}\"\n")
endforeach()
file(WRITE "${OUT}/icons.rc.tmp"
  "// Generated from ${SVG}: icon images (RT_ICON) and icon group 1 (RT_GROUP_ICON).\n"
  "${images}"
  "1 14\nBEGIN\n  0, 1, ${count},\n${entries}END\n")
# A trailing comma is not valid inside a data block.
file(READ "${OUT}/icons.rc.tmp" text)
string(REGEX REPLACE ",\nEND\n$" "\nEND\n" text "${text}")
file(WRITE "${OUT}/icons.rc" "${text}")
file(REMOVE "${OUT}/icons.rc.tmp")
