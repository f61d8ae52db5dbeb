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
  quorvel_install_unit_into(system ${source} ${ARGN})
endfunction()

# quorvel_install_user_unit(SOURCE [TEXT REPLACEMENT]...): the same for a unit
# of the users' own service managers, into lib/systemd/user.
function(quorvel_install_user_unit source)
  quorvel_install_unit_into(user ${source} ${ARGN})
endfunction()

function(quorvel_install_unit_into manager source)
  get_filename_component(name ${source} NAME)
  install(CODE "set(unit_source [[${source}]])
                set(unit_name [[${name}]])
                set(unit_manager [[${manager}]])
                set(unit_replacements [[${ARGN}]])")
  install(CODE [[
    file(READ "${unit_source}" unit)
    while(unit_replacements)
      list(POP_FRONT unit_replacements text replacement)
      string(REPLACE "@PREFIX@" "${CMAKE_INSTALL_PREFIX}" replacement "${replacement}")
      string(REPLACE "${text}" "${replacement}" unit "${unit}")
    endwhile()
    # systemd reads units from both /usr/lib/systemd/system and
    # /usr/local/lib/systemd/system (and .../user for the user managers).
    set(unit_file "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/${unit_manager}/${unit_name}")
    message(STATUS "Installing: ${unit_file}")
    file(WRITE "${unit_file}" "${unit}")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit_file}")
  ]])
endfunction()
