# Flags every target of the project shares, carried by one INTERFACE target.
add_library(lark_options INTERFACE)
add_library(lark::options ALIAS lark_options)

target_compile_options(lark_options INTERFACE -Wall -Wextra -Wpedantic)
target_compile_definitions(lark_options INTERFACE QT_NO_KEYWORDS)
target_include_directories(lark_options INTERFACE
    "${PROJECT_SOURCE_DIR}/src"
    "${PROJECT_BINARY_DIR}/generated")
if(LARK_WERROR)
    target_compile_options(lark_options INTERFACE -Werror)
endif()

if(LARK_SANITIZE)
    set(lark_san_flags -fsanitize=${LARK_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_compile_options(${lark_san_flags})
    add_link_options(-fsanitize=${LARK_SANITIZE})
endif()

# lark_library(<name> [SOURCES ...] [PUBLIC ...] [PRIVATE ...])
# One static library per subsystem; a subsystem without sources yet is an INTERFACE target so
# that the dependency graph stays the same as it grows.
function(lark_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
    if(ARG_SOURCES)
        add_library(${name} STATIC ${ARG_SOURCES})
        target_link_libraries(${name} PUBLIC lark::options ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
    else()
        add_library(${name} INTERFACE)
        target_link_libraries(${name} INTERFACE lark::options ${ARG_PUBLIC})
    endif()
endfunction()
