# Checks of WRP2718.MPD: the image checker and the stack-depth figure, both from tools/wrpimage
# built for the machine that runs the build; and images with one planted fault each, which the
# checker must refuse, so that every check is seen to fail when its fault is there.

ExternalProject_Add(wrpimage_tool
  SOURCE_DIR ${CMAKE_SOURCE_DIR}/tools/wrpimage
  BINARY_DIR ${CMAKE_BINARY_DIR}/host-tools/wrpimage
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/i386.cmake -DCMAKE_BUILD_TYPE=Release
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  USES_TERMINAL_BUILD OFF)
set(WRP_IMAGE_TOOL ${CMAKE_BINARY_DIR}/host-tools/wrpimage/wrpimage)

# The deepest stack of each registered routine, written beside the image; the build fails when
# one passes 4 KB (Windows 95/98 ring-0 stacks are small) or cannot be bounded.
set(WRP_REGISTERED_ROUTINES DriverEntry CardFindAdapter CardInitialize CardStartIo CardInterrupt CardResetBus
    CardAdapterState CardPollTimer)
set(WRP_STACK_ARGS --figures ${WRP_WIN9X_DIR}/stack_figures.txt)
foreach(routine ${WRP_REGISTERED_ROUTINES})
  list(APPEND WRP_STACK_ARGS --root ${routine})
endforeach()
list(APPEND WRP_STACK_ARGS ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/wrp_driver_win9x.dir
  ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/wrp_platform_win9x.dir)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/stack-depth.txt
  COMMAND ${WRP_IMAGE_TOOL} stack --limit 4096 --output ${CMAKE_BINARY_DIR}/stack-depth.txt ${WRP_STACK_ARGS}
  DEPENDS wrp2718_mpd wrpimage_tool ${WRP_WIN9X_DIR}/stack_figures.txt
  COMMENT "Stack depth of the registered routines (build/win9x/stack-depth.txt)" VERBATIM)
add_custom_target(wrp_stack_depth ALL DEPENDS ${CMAKE_BINARY_DIR}/stack-depth.txt)

# The shipped image passes every check.
add_test(NAME image_check COMMAND ${WRP_IMAGE_TOOL} check ${WRP_IMAGE} --symbols ${WRP_IMAGE}.dbg --objdump ${CMAKE_OBJDUMP})
# ... also under a file name full of shell syntax, none of which is run.
add_test(NAME image_check_odd_file_name COMMAND ${CMAKE_COMMAND} -DTOOL=${WRP_IMAGE_TOOL} -DIMAGE=${WRP_IMAGE}
  -DSYMBOLS=${WRP_IMAGE}.dbg -DOBJDUMP=${CMAKE_OBJDUMP} -DWORK=${CMAKE_CURRENT_BINARY_DIR}/odd-name-test
  -P ${CMAKE_SOURCE_DIR}/tools/wrpimage/odd_name_test.cmake)

# wrp_expect_refusal(NAME REGEX COMMAND...): the command must fail, saying what matches REGEX.
function(wrp_expect_refusal name expected)
  string(REPLACE ";" "|" command "${ARGN}")
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} "-DCHECK=${command}" "-DEXPECTED=${expected}"
    -P ${WRP_WIN9X_DIR}/expect_refusal.cmake)
endfunction()

# The stack limit bites on the real call graph: discovery is the deepest path.
wrp_expect_refusal(image_stack_limit_bites "fault: CardFindAdapter reaches [0-9]+ bytes, past 1024"
  ${WRP_IMAGE_TOOL} stack --limit 1024 --output ${CMAKE_CURRENT_BINARY_DIR}/stack-limit-test.txt ${WRP_STACK_ARGS})
# Without its figures the class-key walk's recursion has no bound, and that is a fault, not a
# single frame.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/no-stack-figures.txt "")
set(WRP_STACK_ARGS_UNBOUNDED ${WRP_STACK_ARGS})
list(TRANSFORM WRP_STACK_ARGS_UNBOUNDED REPLACE "^${WRP_WIN9X_DIR}/stack_figures.txt$" "${CMAKE_CURRENT_BINARY_DIR}/no-stack-figures.txt")
wrp_expect_refusal(image_stack_needs_recursion_bound "fault: WalkClassKey calls itself and has no recursion bound"
  ${WRP_IMAGE_TOOL} stack --limit 4096 --output ${CMAKE_CURRENT_BINARY_DIR}/stack-unbounded-test.txt
  ${WRP_STACK_ARGS_UNBOUNDED})

# The driver compiled with the compiler's default 16-byte stack alignment: the stack check sees
# every calling frame padded and refuses it.
add_library(planted_stack16 OBJECT ${WRP_DRIVER_SOURCES})
target_include_directories(planted_stack16 PRIVATE ${CMAKE_SOURCE_DIR}/driver)
target_compile_options(planted_stack16 PRIVATE ${WRP_DRIVER_OPTIONS}
  -maccumulate-outgoing-args -fstack-usage -fcallgraph-info=su -mpreferred-stack-boundary=4)
set(WRP_STACK_ARGS_16 ${WRP_STACK_ARGS})
list(TRANSFORM WRP_STACK_ARGS_16 REPLACE "/wrp_driver_win9x.dir$" "/planted_stack16.dir")
wrp_expect_refusal(image_stack_refuses_16_byte_frames "frames that make calls are padded to 16 bytes"
  ${WRP_IMAGE_TOOL} stack --limit 4096 --output ${CMAKE_CURRENT_BINARY_DIR}/stack16-test.txt ${WRP_STACK_ARGS_16})

# Planted faults: NAME | sources (beside planted/) | import .def | extra link options | what the checker must say.
set(WRP_PLANTED
  "second_import|second_import.cpp|second_import.def||the only import allowed is SCSIPORT.SYS"
  "unlisted_service|unlisted_service.cpp|unlisted_service.def||ScsiPortGetUncachedExtension from SCSIPORT.SYS: not one of"
  "cmov|cmov.cpp|||cmov.*conditional move"
  "no_relocations|||-Wl,--disable-reloc-section|no base relocation table"
  "wrong_entry|||-Wl,--entry,__Z14CardInitializePv@4|entry point is 0x[0-9a-f]+, not DriverEntry"
  "undefined_symbol|undefined_symbol.cpp|||undefined symbol _PlantedMissingRoutine"
  "unknown_trap|unknown_trap.S|||calls unknown host service 0x10099.*service call in read-only .text"
  "symbol_table|||UNSTRIPPED|COFF symbol table in the shipped file"
  "compiler_ident|compiler_ident.cpp|||compiler identification string"
  "zero_filled|zero_filled.cpp|||section .bss: [0-9]+ bytes without file data"
  "time_stamp|||-Wl,--insert-timestamp|time stamp 0x[0-9a-f]+ in the file header")
set(WRP_PLANTED_DIR ${WRP_WIN9X_DIR}/planted)
set_source_files_properties(${WRP_PLANTED_DIR}/cmov.cpp PROPERTIES COMPILE_OPTIONS "-march=i686;-Wa,-march=i686")
set_source_files_properties(${WRP_PLANTED_DIR}/compiler_ident.cpp PROPERTIES COMPILE_OPTIONS "-fident")
set_source_files_properties(${WRP_PLANTED_DIR}/zero_filled.cpp PROPERTIES COMPILE_OPTIONS "-fzero-initialized-in-bss")
foreach(entry ${WRP_PLANTED})
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 name)
  list(GET fields 1 source)
  list(GET fields 2 def)
  list(GET fields 3 option)
  list(GET fields 4 expected)
  set(objects "")
  set(libraries "")
  set(depends "")
  if(source)
    set(objects ${WRP_PLANTED_DIR}/${source})
  endif()
  if(def)
    wrp_import_library(planted_${name} ${WRP_PLANTED_DIR}/${def})
    set(libraries ${CMAKE_CURRENT_BINARY_DIR}/libplanted_${name}.a)
    set(depends planted_${name}_import)
  endif()
  set(unstripped "")
  if(option STREQUAL "UNSTRIPPED")
    set(unstripped UNSTRIPPED)
    set(option "")
  endif()
  wrp_image(planted_${name} planted-${name}.mpd ${unstripped} OBJECTS ${objects} LIBRARIES ${libraries} OPTIONS ${option} DEPENDS ${depends})
  target_include_directories(planted_${name} PRIVATE ${CMAKE_SOURCE_DIR}/driver)
  target_include_directories(planted_${name}_symbols PRIVATE ${CMAKE_SOURCE_DIR}/driver)
  wrp_expect_refusal(image_check_refuses_${name} "${expected}"
    ${WRP_IMAGE_TOOL} check $<TARGET_FILE:planted_${name}> --symbols $<TARGET_FILE:planted_${name}_symbols> --objdump ${CMAKE_OBJDUMP})
endforeach()

# A cut-off image is refused with the place where it ends, never read past its end: in the section
# headers, and inside the sections' data.
foreach(cut 300 33000)
  set(truncated ${CMAKE_CURRENT_BINARY_DIR}/truncated-${cut}.mpd)
  add_custom_command(OUTPUT ${truncated} COMMAND head -c ${cut} ${WRP_IMAGE} > ${truncated} DEPENDS wrp2718_mpd)
  list(APPEND WRP_TRUNCATED ${truncated})
endforeach()
add_custom_target(wrp_truncated_images ALL DEPENDS ${WRP_TRUNCATED})
wrp_expect_refusal(image_check_refuses_cut_headers "read past the end of the file at offset"
  ${WRP_IMAGE_TOOL} check ${CMAKE_CURRENT_BINARY_DIR}/truncated-300.mpd)
wrp_expect_refusal(image_check_refuses_cut_sections "section [.a-z]+ runs past the end of the file"
  ${WRP_IMAGE_TOOL} check ${CMAKE_CURRENT_BINARY_DIR}/truncated-33000.mpd)

# The driver disk, read back with fsck.fat and mtools.
add_test(NAME driver_disk COMMAND bash ${WRP_WIN9X_DIR}/disk_check.sh ${CMAKE_BINARY_DIR}/wrp2718-disk.img ${CMAKE_BINARY_DIR})

# The INF as Windows' own reader takes it: inf_check.exe, built here with the cross compiler, opens
# it with Wine's setupapi as a Windows 95 INF and finds every section it names and the file list.
wrp_import_library(setupapi ${WRP_WIN9X_DIR}/inf_check/setupapi.def)
wrp_import_library(kernel32 ${WRP_WIN9X_DIR}/inf_check/kernel32.def)
add_executable(inf_check ${WRP_WIN9X_DIR}/inf_check/inf_check.cpp)
set_target_properties(inf_check PROPERTIES SUFFIX ".exe")
target_link_options(inf_check PRIVATE -nostdlib -Wl,--subsystem,console -Wl,--entry,_Start -Wl,--no-insert-timestamp -Wl,--strip-all)
target_link_libraries(inf_check PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/libsetupapi.a ${CMAKE_CURRENT_BINARY_DIR}/libkernel32.a)
add_dependencies(inf_check setupapi_import kernel32_import)
add_test(NAME inf_setupapi COMMAND bash ${WRP_WIN9X_DIR}/inf_check/wine_inf_check.sh $<TARGET_FILE:inf_check> ${CMAKE_BINARY_DIR}/WRP2718.INF)
# The driver key gets no AdapterSettings, which would hide the options typed in Device Manager.
set_tests_properties(inf_setupapi PROPERTIES PASS_REGULAR_EXPRESSION "copies WRP2718.MPD from disk 1 to folder 12.*every section the INF names is there"
  FAIL_REGULAR_EXPRESSION "registry: HKR,,AdapterSettings" RESOURCE_LOCK wine)
wrp_expect_refusal(inf_setupapi_refuses_missing_section "no lines in section WRP2718.CopyFiles"
  bash ${WRP_WIN9X_DIR}/inf_check/wine_inf_check.sh $<TARGET_FILE:inf_check> ${WRP_WIN9X_DIR}/planted/no_copy_files.inf)
set_tests_properties(inf_setupapi_refuses_missing_section PROPERTIES RESOURCE_LOCK wine)
