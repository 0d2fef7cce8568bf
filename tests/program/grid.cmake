# Black-box test of the GRID network: programs in network namespaces the test makes and removes.
# Under a sanitizer every program runs many times slower: the grid tests (three programs each) run one
# at a time, each node told so (QX_SANITIZE: its camera commands' time limits are scaled for it).
if(TARGET Quillary6)
  if(NOT QX_PROGRAM_PYTHON)
    find_program(QX_PROGRAM_PYTHON python3 REQUIRED)
  endif()
  add_test(NAME program_GridDiscovery
    COMMAND ${QX_PROGRAM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/test_grid.py $<TARGET_FILE:Quillary6>)
  # A skip (no root, no namespaces) is reported as such, never as a pass.
  set_tests_properties(program_GridDiscovery PROPERTIES LABELS "program;blackbox" TIMEOUT 300
    SKIP_REGULAR_EXPRESSION "skipped '")
  if(QX_SANITIZE)
    set_tests_properties(program_GridDiscovery PROPERTIES ENVIRONMENT "QX_SANITIZE=${QX_SANITIZE};QX_GRID_NODE_TIMEOUT=10"
      RESOURCE_LOCK grid_programs)
  endif()
endif()
if(TARGET Quillary6)
  # Photo copies between three nodes, one of them killed and restarted while copies run.
  add_test(NAME program_GridTransfer
    COMMAND ${QX_PROGRAM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/test_transfer.py $<TARGET_FILE:Quillary6>)
  set_tests_properties(program_GridTransfer PROPERTIES LABELS "program;blackbox" TIMEOUT 300
    SKIP_REGULAR_EXPRESSION "skipped '")
  if(QX_SANITIZE)
    # Each of its two tests may wait twice as long for the copies (see SETTLE_LIMIT_S), and a node is
    # given up on only after 10 s of silence, as in the other grid tests.
    set_tests_properties(program_GridTransfer PROPERTIES
      ENVIRONMENT "QX_SANITIZE=${QX_SANITIZE};QX_GRID_NODE_TIMEOUT=10" TIMEOUT 600 RESOURCE_LOCK grid_programs)
  endif()
endif()
if(TARGET Quillary6)
  # A backup asked of the computer holding the photo ends Complete, or Failed when the holder refuses.
  add_test(NAME program_GridBackup
    COMMAND ${QX_PROGRAM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/test_backup.py $<TARGET_FILE:Quillary6>)
  set_tests_properties(program_GridBackup PROPERTIES LABELS "program;blackbox" TIMEOUT 300
    SKIP_REGULAR_EXPRESSION "skipped '")
  if(QX_SANITIZE)
    set_tests_properties(program_GridBackup PROPERTIES ENVIRONMENT "QX_SANITIZE=${QX_SANITIZE};QX_GRID_NODE_TIMEOUT=10"
      RESOURCE_LOCK grid_programs)
  endif()
  # Who may speak on the GRID: a computer naming another node, a studio key held by some computers only.
  add_executable(grid_inject ${CMAKE_CURRENT_LIST_DIR}/grid_inject.cpp ${PROJECT_SOURCE_DIR}/lib/src/app/studiokey.cpp)
  target_include_directories(grid_inject PRIVATE ${PROJECT_SOURCE_DIR}/lib/src)
  target_link_libraries(grid_inject PRIVATE qxcore PkgConfig::ZMQ OpenSSL::Crypto)
  add_test(NAME program_GridTrust
    COMMAND ${QX_PROGRAM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/test_gridtrust.py $<TARGET_FILE:Quillary6>
            $<TARGET_FILE:grid_inject>)
  set_tests_properties(program_GridTrust PROPERTIES LABELS "program;blackbox" TIMEOUT 300
    SKIP_REGULAR_EXPRESSION "skipped '")
  if(QX_SANITIZE)
    set_tests_properties(program_GridTrust PROPERTIES ENVIRONMENT "QX_SANITIZE=${QX_SANITIZE};QX_GRID_NODE_TIMEOUT=10"
      RESOURCE_LOCK grid_programs)
  endif()
endif()
if(TARGET Quillary6)
  # Nodes told of each other only through a peer join up; a peer renames a node and sets its mode.
  add_test(NAME program_GridPeers
    COMMAND ${QX_PROGRAM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/test_gridpeers.py $<TARGET_FILE:Quillary6>)
  set_tests_properties(program_GridPeers PROPERTIES LABELS "program;blackbox" TIMEOUT 600
    SKIP_REGULAR_EXPRESSION "skipped '")
  if(QX_SANITIZE)
    set_tests_properties(program_GridPeers PROPERTIES ENVIRONMENT "QX_SANITIZE=${QX_SANITIZE};QX_GRID_NODE_TIMEOUT=10"
      RESOURCE_LOCK grid_programs)
  endif()
endif()
if(TARGET Quillary6)
  # Camera commands sent into a network blip of one of three nodes: never carried out late, no latch left
  # engaged, every answer within about a second naming what it missed; a double press names every camera.
  add_test(NAME program_GridBlip
    COMMAND ${QX_PROGRAM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/test_gridblip.py $<TARGET_FILE:Quillary6>)
  set_tests_properties(program_GridBlip PROPERTIES LABELS "program;blackbox" TIMEOUT 300
    SKIP_REGULAR_EXPRESSION "skipped '")
  if(QX_SANITIZE)
    set_tests_properties(program_GridBlip PROPERTIES ENVIRONMENT "QX_SANITIZE=${QX_SANITIZE};QX_GRID_NODE_TIMEOUT=10"
      RESOURCE_LOCK grid_programs)
  endif()
endif()
