# Install layout: the plugin where container runtimes look for it, and the
# command reference and shell completions that the built program writes
# about itself.
include(GNUInstallDirs)

option(PLOVA_INSTALL_CNI_UNDER_PREFIX
  "Install the plugin to <prefix>/lib/cni (Debian's plugin folder) instead of /opt/cni/bin" OFF)
set(PLOVA_CNI_BIN_DIR "" CACHE PATH
  "Folder of the plugin binary (default: /opt/cni/bin, or <prefix>/lib/cni under PLOVA_INSTALL_CNI_UNDER_PREFIX)")
if(PLOVA_SANITIZE)
  set(_plova_docs_default OFF)  # a sanitized build is not for installing
else()
  set(_plova_docs_default ON)
endif()
option(PLOVA_GENERATE_DOCS
  "Generate man pages, Markdown reference and shell completions with the built program"
  ${_plova_docs_default})

if(NOT PLOVA_CNI_BIN_DIR STREQUAL "")
  set(_plova_cni_dir "${PLOVA_CNI_BIN_DIR}")
elseif(PLOVA_INSTALL_CNI_UNDER_PREFIX)
  set(_plova_cni_dir "lib/cni")
else()
  set(_plova_cni_dir "/opt/cni/bin")
endif()
install(TARGETS plova-ipam RUNTIME DESTINATION "${_plova_cni_dir}")
# The node agent, a service of its own (off unless an operator starts it).
install(TARGETS plova-ipam-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The operator's tool.
install(TARGETS plovactl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(PLOVA_GENERATE_DOCS)
  set(_gen ${PROJECT_BINARY_DIR}/generated-docs)
  # The program reads configuration from the environment and from files
  # under $HOME; a clean environment keeps the build machine's settings out
  # of the pages.
  set(_run env -i HOME=${_gen}/home PATH=/usr/bin:/bin TZ=UTC LC_ALL=C $<TARGET_FILE:plova-ipam>)
  # Reproducible dates on the pages when the build fixes its time.
  set(_man_date)
  set(_md_day)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    string(TIMESTAMP _date "%a, %d %b %Y %H:%M:%S +0000" UTC)
    set(_man_date --current-date "${_date}")
    string(TIMESTAMP _day "%d-%b-%Y" UTC)
    set(_md_day COMMAND ${CMAKE_COMMAND} -DDIR=${_gen}/markdown -DDAY=${_day}
      -P ${PROJECT_SOURCE_DIR}/cmake/MarkdownDay.cmake)
  endif()
  add_custom_command(
    OUTPUT ${_gen}/man.stamp ${_gen}/markdown.stamp ${_gen}/plova-ipam.bash ${_gen}/_plova-ipam
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${_gen}/man ${_gen}/markdown ${_gen}/home
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_gen}/man ${_gen}/markdown ${_gen}/home
    COMMAND ${_run} generate doc manpage ${_gen}/man ${_man_date}
    COMMAND ${CMAKE_COMMAND} -E touch ${_gen}/man.stamp
    COMMAND ${_run} generate doc markdown ${_gen}/markdown
    ${_md_day}
    COMMAND ${CMAKE_COMMAND} -E touch ${_gen}/markdown.stamp
    COMMAND sh -c "\"$@\" completion bash >${_gen}/plova-ipam.bash" sh ${_run}
    COMMAND sh -c "\"$@\" completion zsh >${_gen}/_plova-ipam" sh ${_run}
    DEPENDS plova-ipam
    COMMENT "Generating man pages, Markdown reference and shell completions"
    VERBATIM)
  add_custom_target(plova_docs ALL DEPENDS ${_gen}/man.stamp ${_gen}/markdown.stamp
    ${_gen}/plova-ipam.bash ${_gen}/_plova-ipam)

  install(DIRECTORY ${_gen}/man/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    FILES_MATCHING PATTERN "*.1")
  install(DIRECTORY ${_gen}/markdown/ DESTINATION ${CMAKE_INSTALL_DOCDIR}
    FILES_MATCHING PATTERN "*.md")
  install(FILES ${_gen}/plova-ipam.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    RENAME plova-ipam)
  install(FILES ${_gen}/_plova-ipam DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
endif()

# The unit test binaries alone (`cmake --build B --target plova_unit_tests`),
# for builds that run `ctest -L unit` and nothing else, such as the Debian
# package.
if(PLOVA_BUILD_TESTS)
  get_property(_unit_tests GLOBAL PROPERTY PLOVA_UNIT_TEST_TARGETS)
  add_custom_target(plova_unit_tests)
  if(_unit_tests)
    add_dependencies(plova_unit_tests ${_unit_tests})
  endif()
endif()
