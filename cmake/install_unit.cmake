# quorvel_install_unit(SOURCE [TEXT REPLACEMENT]...): installs the systemd
# unit SOURCE into lib/systemd/system under the install prefix, each TEXT in
# it replaced by its REPLACEMENT, where "@PREFIX@" stands for that prefix.
# A unit names the programs where the package puts them (/usr/...); the
# prefix is final only at install time (cmake --install --prefix, or CPack's
# own), so the lines are rewritten then.
#
#   quorvel_install_unit(quorvel.service
#     "ExecStart=/usr/bin/" "ExecStart=@PREFIX@/${CMAKE_INSTALL_BINDIR}/")
function(quorvel_install_unit source)
  get_filename_component(name ${source} NAME)
  install(CODE "set(unit_source [[${source}]])
                set(unit_name [[${name}]])
                set(unit_replacements [[${ARGN}]])")
  install(CODE [[
    file(READ "${unit_source}" unit)
    while(unit_replacements)
      list(POP_FRONT unit_replacements text replacement)
      string(REPLACE "@PREFIX@" "${CMAKE_INSTALL_PREFIX}" replacement "${replacement}")
      string(REPLACE "${text}" "${replacement}" unit "${unit}")
    endwhile()
    # systemd reads units from both /usr/lib/systemd/system and
    # /usr/local/lib/systemd/system.
    set(unit_file "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system/${unit_name}")
    message(STATUS "Installing: ${unit_file}")
    file(WRITE "${unit_file}" "${unit}")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit_file}")
  ]])
endfunction()
