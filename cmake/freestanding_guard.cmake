# Compiles every program source as the real-mode build would (16-bit code, freestanding, no
# exceptions or RTTI, no host headers), so nothing host-only creeps into program code.
set(ROMFLASH_GUARD_FLAGS -m16 -march=i386 -std=c++17 -ffreestanding -fno-exceptions -fno-rtti
    -fno-pic -fno-pie -fno-threadsafe-statics -nostdinc++ -Wall -Wextra
    -I${CMAKE_SOURCE_DIR})
set(ROMFLASH_GUARD_STAMPS)
foreach(src ${ROMFLASH_PROGRAM_SOURCES} ${ROMSAVE_PROGRAM_SOURCES})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
  string(REPLACE "/" "_" stem ${rel})
  set(obj ${CMAKE_BINARY_DIR}/freestanding/${stem}.o)
  add_custom_command(
    OUTPUT ${obj}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/freestanding
    COMMAND g++ ${ROMFLASH_GUARD_FLAGS} -c ${src} -o ${obj}
    DEPENDS ${src}
    IMPLICIT_DEPENDS CXX ${src}
    COMMENT "Freestanding 16-bit compile of ${rel}")
  list(APPEND ROMFLASH_GUARD_STAMPS ${obj})
endforeach()
add_custom_target(freestanding_guard ALL DEPENDS ${ROMFLASH_GUARD_STAMPS})
