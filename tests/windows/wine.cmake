# Running the Windows test programs under wine: one wine prefix for the
# build tree, made once by the fixture test wine.prefix before the others,
# and a wine server kept alive between the test processes of one run and
# stopped after the last (wine.stop), so that a later run never meets a
# server on its way out.
set(SKF_WINEPREFIX ${CMAKE_BINARY_DIR}/wine)
# The test programs run through wine_run.sh, which reports a failing status.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine_run.sh)
set(SKF_WINE_ENVIRONMENT "WINEPREFIX=${SKF_WINEPREFIX}" "WINEDEBUG=-all" "WINEDLLOVERRIDES=mscoree,mshtml=")
# (Plain wineboot: "wineboot -i" on a prefix starts a second service manager
# beside the one wine starts, and StartService then fails with
# ERROR_SERVICE_DATABASE_LOCKED.)
add_test(NAME wine.prefix COMMAND ${CMAKE_CURRENT_LIST_DIR}/wine_prefix.sh)
set_tests_properties(wine.prefix PROPERTIES ENVIRONMENT "${SKF_WINE_ENVIRONMENT}")
add_test(NAME wine.stop COMMAND ${CMAKE_COMMAND} -E env ${SKF_WINE_ENVIRONMENT}
         sh -c "wineserver -k 2>/dev/null; wineserver -w 2>/dev/null; true")
set_tests_properties(wine.prefix PROPERTIES FIXTURES_SETUP wine TIMEOUT 120)
set_tests_properties(wine.stop PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 60)

# skf_add_wine_test(<name> <target> [args...]) runs a test program under wine.
function(skf_add_wine_test name target)
  add_test(NAME ${name} COMMAND ${target} ${ARGN})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${SKF_WINE_ENVIRONMENT}" FIXTURES_REQUIRED wine)
endfunction()
