# Compiler settings shared by every target, as INTERFACE libraries.
add_library(veyra_warnings INTERFACE)
target_compile_options(veyra_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wnull-dereference -Wlogical-op)
if(VEYRA_WERROR)
  target_compile_options(veyra_warnings INTERFACE -Werror)
endif()

add_library(veyra_settings INTERFACE)
target_compile_definitions(veyra_settings INTERFACE $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)
if(VEYRA_ASAN)
  target_compile_options(veyra_settings INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(veyra_settings INTERFACE -fsanitize=address,undefined)
endif()
if(VEYRA_TSAN)
  target_compile_options(veyra_settings INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(veyra_settings INTERFACE -fsanitize=thread)
endif()

# Hardening for the shipped programs.
add_library(veyra_hardening INTERFACE)
if(NOT VEYRA_ASAN AND NOT VEYRA_TSAN)
  target_compile_options(veyra_hardening INTERFACE -fstack-protector-strong
    $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  target_link_options(veyra_hardening INTERFACE -Wl,-z,relro,-z,now)
endif()
