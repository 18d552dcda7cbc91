# Turns the files of resources/ into one C++ source of byte arrays and a table of their names,
# so the Host carries its pictures and texts inside the executable.
#
#   cmake -DOUTPUT=<file.cpp> -P EmbedResources.cmake <name> <file> [<name> <file> ...]
#
# Run by the build whenever one of the files, the list or this script changes.
cmake_minimum_required(VERSION 3.25)

# The arguments after the script's own path are the name and file pairs.
set(pairs)
set(collecting FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(index RANGE ${last})
  if(collecting)
    list(APPEND pairs "${CMAKE_ARGV${index}}")
  elseif(CMAKE_ARGV${index} STREQUAL "-P")
    math(EXPR scriptIndex "${index} + 1")
  elseif(DEFINED scriptIndex AND index EQUAL scriptIndex)
    set(collecting TRUE)
  endif()
endforeach()

list(LENGTH pairs count)
math(EXPR odd "${count} % 2")
if(count EQUAL 0 OR odd)
  message(FATAL_ERROR "EmbedResources: expected <name> <file> pairs, got: ${pairs}")
endif()

set(arrays "")
set(entries "")
set(seen "")
math(EXPR lastPair "${count} / 2 - 1")
foreach(pair RANGE ${lastPair})
  math(EXPR nameAt "${pair} * 2")
  math(EXPR fileAt "${pair} * 2 + 1")
  list(GET pairs ${nameAt} name)
  list(GET pairs ${fileAt} file)
  # The name becomes a string literal; the Host's names are letters, digits and underscores.
  if(NOT name MATCHES "^[A-Za-z0-9_]+$")
    message(FATAL_ERROR "EmbedResources: resource name '${name}' has characters other than A-Z a-z 0-9 _")
  endif()
  if(name IN_LIST seen)
    message(FATAL_ERROR "EmbedResources: resource name '${name}' given twice")
  endif()
  list(APPEND seen "${name}")

  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  if(size EQUAL 0)
    # A C++ array cannot be empty; the table's size says there is nothing in it.
    set(bytes "0x00,")
  else()
    # Sixteen bytes a line keeps the generated source readable in a debugger or a diff.
    string(REPEAT "[0-9a-f]" 32 line)
    string(REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  endif()
  get_filename_component(fileName "${file}" NAME)
  string(APPEND arrays "// ${fileName}\nconstexpr std::uint8_t kData${pair}[] = {\n${bytes}\n};\n\n")
  string(APPEND entries "    {\"${name}\", {kData${pair}, ${size}}},\n")
endforeach()

set(source "// Made by resources/EmbedResources.cmake from the files of resources/ at build time.
#include <cstdint>

#include \"resources/EmbeddedTable.h\"

namespace oru::resources {
namespace {

${arrays}constexpr EmbeddedResource kEmbedded[] = {
${entries}};

}  // namespace

std::span<const EmbeddedResource> EmbeddedResources() {
    return kEmbedded;
}

}  // namespace oru::resources
")
file(WRITE "${OUTPUT}" "${source}")
