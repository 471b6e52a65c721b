# zn_app_bundle(<Name> EXECUTABLE <target> [IDENTIFIER <id>] [VERSION <v>]
#               [RESOURCES <files...>] [OUTPUT_DIR <dir>] [BUNDLE_NAME <text>])
# Assembles <dir>/<Name>.app (default dir: <build>/apps) after <target> is built
# (with BUNDLE_NAME, <dir>/<text>.app: a bundle name a target name cannot be,
# for example one with a space):
#   Contents/Info.plist           generated (CFBundleExecutable = the target's file name)
#   Contents/MacOS/<executable>   the built executable
#   Contents/Resources/<file>     each resource, copied
# The custom target <Name>_app builds the tree (part of ALL); its property
# ZN_BUNDLE_PATH holds the bundle's path.
include_guard(GLOBAL)

function(zn_app_bundle name)
    cmake_parse_arguments(A "" "EXECUTABLE;IDENTIFIER;VERSION;OUTPUT_DIR;BUNDLE_NAME" "RESOURCES" ${ARGN})
    if(NOT A_EXECUTABLE)
        message(FATAL_ERROR "zn_app_bundle(${name}): EXECUTABLE is required")
    endif()
    if(NOT A_OUTPUT_DIR)
        set(A_OUTPUT_DIR ${CMAKE_BINARY_DIR}/apps)
    endif()
    if(NOT A_IDENTIFIER)
        set(A_IDENTIFIER "net.zentrove.${name}")
    endif()
    if(NOT A_VERSION)
        set(A_VERSION "1.0")
    endif()
    if(NOT A_BUNDLE_NAME)
        set(A_BUNDLE_NAME ${name})
    endif()
    set(bundle ${A_OUTPUT_DIR}/${A_BUNDLE_NAME}.app)
    set(contents ${bundle}/Contents)

    set(plist_in ${CMAKE_CURRENT_BINARY_DIR}/${name}.Info.plist)
    file(GENERATE OUTPUT ${plist_in} CONTENT
"<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<plist version=\"1.0\">
<dict>
\t<key>CFBundleExecutable</key>
\t<string>$<TARGET_FILE_NAME:${A_EXECUTABLE}></string>
\t<key>CFBundleIdentifier</key>
\t<string>${A_IDENTIFIER}</string>
\t<key>CFBundleName</key>
\t<string>${A_BUNDLE_NAME}</string>
\t<key>CFBundlePackageType</key>
\t<string>APPL</string>
\t<key>CFBundleVersion</key>
\t<string>${A_VERSION}</string>
</dict>
</plist>
")

    # OUTPUT may not name the executable's file (a target-dependent expression):
    # a stamp stands for the tree.
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${name}.app.stamp)
    set(outputs ${stamp} ${contents}/Info.plist)
    set(commands
        COMMAND ${CMAKE_COMMAND} -E make_directory ${contents}/MacOS ${contents}/Resources
        COMMAND ${CMAKE_COMMAND} -E copy_if_different ${plist_in} ${contents}/Info.plist
        COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${A_EXECUTABLE}> ${contents}/MacOS/)
    set(depends ${A_EXECUTABLE} ${plist_in})
    foreach(res ${A_RESOURCES})
        get_filename_component(res_abs ${res} ABSOLUTE)
        get_filename_component(res_name ${res} NAME)
        list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy_if_different ${res_abs} ${contents}/Resources/)
        list(APPEND outputs ${contents}/Resources/${res_name})
        list(APPEND depends ${res_abs})
    endforeach()

    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E touch ${stamp})
    add_custom_command(OUTPUT ${outputs} ${commands} DEPENDS ${depends}
                       COMMENT "Assembling ${A_BUNDLE_NAME}.app" VERBATIM)
    add_custom_target(${name}_app ALL DEPENDS ${outputs})
    set_target_properties(${name}_app PROPERTIES ZN_BUNDLE_PATH ${bundle})
endfunction()
