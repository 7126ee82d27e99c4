# Shared compile settings and the helpers every folder uses to declare its targets.

add_library(orvel_warnings INTERFACE)
# Records are built with designated initialisers that leave defaults out on purpose.
target_compile_options(orvel_warnings INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)

if(ORVEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# The leak checker's settings for every test and the processes it starts. Its tracking of
# __tls_get_addr reads a made-up block out of some libraries' thread-local storage on this glibc
# and crashes the check at exit (after every test passed); those blocks are heap blocks, which the
# checker scans anyway, so it is switched off.
set(ORVEL_LSAN_OPTIONS "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/lsan.supp:intercept_tls_get_addr=0")

# orvel_test(NAME <name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# One GoogleTest executable, registered with CTest test by test.
function(orvel_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} orvel_warnings GTest::gtest GTest::gmock GTest::gtest_main)
  include(GoogleTest)
  # Discovered tests take one label: several are joined ("gui-integration"), which `ctest -L`
  # matches by each part.
  string(REPLACE ";" "-" labels "${T_LABELS}")
  gtest_discover_tests(${T_NAME}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES LABELS "${labels}"
      ENVIRONMENT "${ORVEL_LSAN_OPTIONS}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# orvel_stream_process_test(NAME <name> SOURCES <files...> LIBS <targets...> TIMEOUT <seconds>)
# A test of the real orvel-stream in a namespace with only loopback, beside a private Xvfb and the
# stand-in room and Orvel servers, with libav for the pictures; not run beside other tests.
function(orvel_stream_process_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  find_package(PkgConfig REQUIRED)
  if(NOT TARGET PkgConfig::ORVEL_PROCESS_TEST_AV)
    pkg_check_modules(ORVEL_PROCESS_TEST_AV REQUIRED IMPORTED_TARGET libavcodec libavutil glib-2.0)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} orvel_x11_testing PkgConfig::ORVEL_PROCESS_TEST_AV
    nlohmann_json::nlohmann_json orvel_warnings GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${T_NAME} PRIVATE
    ORVEL_STREAM_BINARY="$<TARGET_FILE:orvel-stream>"
    ORVEL_NODE="${ORVEL_NODE}"
    ORVEL_ROOM_SERVER="${CMAKE_SOURCE_DIR}/devserver/room/room_server.js"
    ORVEL_ROOM_PEER="${CMAKE_SOURCE_DIR}/devserver/room/test/peer.js"
    ORVEL_ORVEL_SERVER="${CMAKE_SOURCE_DIR}/devserver/orvel_server.js")
  add_dependencies(${T_NAME} orvel-stream orvel-x264 orvel_testwin)
  add_test(NAME ${T_NAME} COMMAND ${ORVEL_NETNS_RUN} $<TARGET_FILE:${T_NAME}>)
  set_tests_properties(${T_NAME} PROPERTIES LABELS integration TIMEOUT ${T_TIMEOUT}
    RUN_SERIAL ON ENVIRONMENT "${ORVEL_LSAN_OPTIONS}")
endfunction()
