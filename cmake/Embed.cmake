# kiv_embed(<target> <function> <root> <files...>)
# Builds a static library <target> that carries the given files inside the
# program. It defines, in namespace kiv::embedded,
#   std::span<const kiv::EmbeddedFile> <function>();
# listing each file by its path relative to <root> ('/'-separated), in the
# order given. The bytes are pulled in by the assembler (.incbin), so large
# files cost no compile time; a changed file rebuilds the library.
function(kiv_embed target function root)
  set(src ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  set(code "#include <span>\n#include \"internal/base/embed.h\"\n\n")
  set(table "")
  set(i 0)
  foreach(file IN LISTS ARGN)
    get_filename_component(abs ${file} ABSOLUTE BASE_DIR ${root})
    file(RELATIVE_PATH rel ${root} ${abs})
    set(sym "kiv_${target}_${i}")
    string(APPEND code
      "asm(\".section .rodata\\n.balign 16\\n.globl ${sym}\\n.hidden ${sym}\\n${sym}:\\n"
      ".incbin \\\"${abs}\\\"\\n.globl ${sym}_end\\n.hidden ${sym}_end\\n${sym}_end:\\n"
      ".byte 0\\n.previous\\n\");\n"
      "extern \"C\" const char ${sym}[], ${sym}_end[];\n")
    string(APPEND table "    {\"${rel}\", {${sym}, static_cast<size_t>(${sym}_end - ${sym})}},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  if(i EQUAL 0)
    string(APPEND code "namespace kiv::embedded {\nstd::span<const kiv::EmbeddedFile> ${function}() { return {}; }\n}\n")
  else()
    string(APPEND code
      "\nnamespace kiv::embedded {\nnamespace {\nconst kiv::EmbeddedFile kFiles[] = {\n${table}};\n}\n"
      "std::span<const kiv::EmbeddedFile> ${function}() { return kFiles; }\n}  // namespace kiv::embedded\n")
  endif()
  file(CONFIGURE OUTPUT ${src} CONTENT "${code}")
  add_library(${target} STATIC ${src})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  set(deps "")
  foreach(file IN LISTS ARGN)
    get_filename_component(abs ${file} ABSOLUTE BASE_DIR ${root})
    list(APPEND deps ${abs})
  endforeach()
  set_source_files_properties(${src} PROPERTIES OBJECT_DEPENDS "${deps}")
endfunction()
