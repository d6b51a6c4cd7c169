; The setup program for Windows: the files of the release zip, installed for
; the user who runs it (no administrator rights asked) into
; %LOCALAPPDATA%\Programs\setoutputs, that folder on the user's Path, a
; Start-menu folder, on request setoutputs-serve started now and at each
; logon without a window, an entry in Installed apps, and an uninstaller
; that stops the server before it removes anything and leaves the machine as
; it was, the user's maps aside.
;
; Built by the `setup` target of the Windows build:
;   makensis -DVERSION=1.0.0 -DFILES=<the zip's files> -DLICENSE_LIST=<list-folder.cmake's file for licenses> -DDOCS_LIST=<its file for docs>
;            -DOUTFILE=<setup.exe> setoutputs.nsi
;
; Command line, besides NSIS's own /S and /D=FOLDER (last):
;   /AUTOSTART="OPTIONS"  start setoutputs-serve OPTIONS at logon (and now);
;                         /AUTOSTART alone: without options
;   /NOLOGONSTART         no start at logon, and an earlier one removed
; Without either, an upgrade keeps the earlier choice and its options; a
; first silent install starts nothing at logon. An install into another
; folder than the earlier one's moves it there, the user's maps with it.
; The uninstaller: /S, and /REMOVEMAPS to remove the user's maps too.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestSupportedOS all

!ifndef VERSION
!error "define VERSION, FILES and OUTFILE"
!endif
!ifndef FILES
!error "define VERSION, FILES and OUTFILE"
!endif
!ifndef OUTFILE
!error "define VERSION, FILES and OUTFILE"
!endif
!ifndef LICENSE_LIST
!error "define LICENSE_LIST: the uninstaller's lines for the licenses folder (list-folder.cmake)"
!endif
!ifndef DOCS_LIST
!error "define DOCS_LIST: the uninstaller's lines for the docs folder (list-folder.cmake)"
!endif

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include nsDialogs.nsh
!include WinMessages.nsh

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\setoutputs"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "setoutputs-serve"
!define MENU_FOLDER "$SMPROGRAMS\setoutputs"
!define LOG_FOLDER "$LOCALAPPDATA\setoutputs"
; The server built for the GUI subsystem: no console window, its log in
; LOG_FOLDER\serve.log.
!define WINDOWLESS_SERVER "setoutputs-servew.exe"
; HKEY_CURRENT_USER as a 64-bit handle, for the System plugin.
!define HKCU_HANDLE -2147483647
; Types of registry values.
!define REG_SZ 1
!define REG_EXPAND_SZ 2
; setoutputs-send --stop returns once the server has ended (it ends within
; 3 s); a longer limit for a machine under load.
!define STOP_TIMEOUT 15

Name "setoutputs ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\setoutputs"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "setoutputs"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "setoutputs ${VERSION} setup"
VIAddVersionKey /LANG=1033 "CompanyName" "setoutputs developers"
VIAddVersionKey /LANG=1033 "LegalCopyright" "MIT License"

Var LogonStart      ; 1 when the server starts at logon
Var LogonOptions    ; its options
Var LogonCheckbox
Var LogonField
Var RemoveMaps      ; 1 when the uninstaller removes the user's maps too
Var RemoveMapsCheckbox

!insertmacro MUI_PAGE_LICENSE "${FILES}\LICENSE"
!insertmacro MUI_PAGE_DIRECTORY
Page custom logon_page logon_page_leave
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
UninstPage custom un.maps_page un.maps_page_leave
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; --- Small string tools, for the installer and the uninstaller.

; FIND_TEXT HAYSTACK NEEDLE RESULT: the first position of NEEDLE in
; HAYSTACK, letter case aside (as Windows compares paths), or -1.
!macro FIND_TEXT_FUNCTION PREFIX
Function ${PREFIX}find_text
    Exch $1 ; needle
    Exch
    Exch $0 ; haystack
    Push $2
    Push $3
    Push $4
    Push $5
    StrLen $2 $0
    StrLen $3 $1
    IntOp $2 $2 - $3
    StrCpy $4 0
    StrCpy $5 -1
    ${DoWhile} $4 <= $2
        StrLen $3 $1
        StrCpy $3 $0 $3 $4
        ${If} $3 == $1
            StrCpy $5 $4
            ${Break}
        ${EndIf}
        IntOp $4 $4 + 1
    ${Loop}
    StrCpy $0 $5
    Pop $5
    Pop $4
    Pop $3
    Pop $2
    ; The caller's $1 and $0 back, the result on the stack.
    Exch
    Pop $1
    Exch $0
FunctionEnd
!macroend
!insertmacro FIND_TEXT_FUNCTION ""
!insertmacro FIND_TEXT_FUNCTION "un."
!macro FIND_TEXT PREFIX HAYSTACK NEEDLE RESULT
    Push "${HAYSTACK}"
    Push "${NEEDLE}"
    Call ${PREFIX}find_text
    Pop ${RESULT}
!macroend

; PATH_VALUE_TYPE: the type ($1) and size in bytes ($2) of the user's Path,
; read without its text, which may not fit in the installer's strings; $0
; is 0 when it is there, 2 when there is none.
!macro PATH_VALUE_TYPE
    ; RRF_RT_ANY | RRF_NOEXPAND
    System::Call 'advapi32::RegGetValueW(p ${HKCU_HANDLE}, w "Environment", w "Path", i 0x1000ffff, *i .r1, p 0, *i .r2) i .r0'
!macroend

; WRITE_PATH TYPE TEXT: the user's Path written as TEXT, its type kept.
!macro WRITE_PATH TYPE TEXT
    ${If} ${TYPE} == ${REG_SZ}
        WriteRegStr HKCU "Environment" "Path" "${TEXT}"
    ${Else}
        WriteRegExpandStr HKCU "Environment" "Path" "${TEXT}"
    ${EndIf}
    ; New consoles started by Explorer see it.
    SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
!macroend

; REMOVE_FROM_PATH FOLDER: the entry the installer added to the user's Path
; for FOLDER taken out again, every other character as it was; the value
; removed when the installer made it.
!macro REMOVE_FROM_PATH_FUNCTION PREFIX
Function ${PREFIX}remove_from_path
    Pop $8 ; the folder
    ClearErrors
    ReadRegStr $5 HKCU "${UNINSTALL_KEY}" "PathEntry"
    ${If} ${Errors}
    ${OrIf} $5 == ""
        Return
    ${EndIf}
    !insertmacro PATH_VALUE_TYPE
    ${If} $0 != 0
        Return
    ${EndIf}
    ; Room for the Path and the search's two separators, in characters: a
    ; Path grown longer since the install would be cut short by this
    ; program's strings.
    IntOp $2 $2 / 2
    IntOp $2 $2 + 2
    ${If} $2 >= ${NSIS_MAX_STRLEN}
        DetailPrint "Your Path was left as it is (too long to be changed here): take $8 out of it yourself"
        Return
    ${EndIf}
    ClearErrors
    ReadRegStr $3 HKCU "Environment" "Path"
    ${If} ${Errors}
        DetailPrint "Your Path was left as it is: take $8 out of it yourself"
        Return
    ${EndIf}
    ; Where it was put, at the end; else wherever it went since.
    StrLen $4 $5
    IntOp $4 0 - $4
    StrCpy $6 $3 "" $4
    ${If} $6 == $5
        StrCpy $3 $3 $4
    ${Else}
        !insertmacro FIND_TEXT "${PREFIX}" ";$3;" ";$8;" $4
        ${If} $4 < 0
            Return
        ${EndIf}
        StrCpy $6 ";$3;" $4
        StrLen $7 ";$8"
        IntOp $7 $7 + $4
        StrCpy $7 ";$3;" "" $7
        StrCpy $3 "$6$7"
        ; Without the two separators added for the search.
        StrCpy $3 $3 "" 1
        StrCpy $3 $3 -1
    ${EndIf}
    ReadRegDWORD $6 HKCU "${UNINSTALL_KEY}" "PathMade"
    ${If} $3 == ""
    ${AndIf} $6 == 1
        DeleteRegValue HKCU "Environment" "Path"
        SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
    ${Else}
        !insertmacro WRITE_PATH $1 "$3"
    ${EndIf}
    DetailPrint "Took $8 out of your Path"
FunctionEnd
!macroend
!insertmacro REMOVE_FROM_PATH_FUNCTION ""
!insertmacro REMOVE_FROM_PATH_FUNCTION "un."
!macro REMOVE_FROM_PATH PREFIX FOLDER
    Push "${FOLDER}"
    Call ${PREFIX}remove_from_path
!macroend

; Deletes FILE, trying again for up to 5 s while it is still in use (a
; server started some other way, from this folder, is ending or still
; runs); what cannot be deleted then goes at the next restart.
!macro DELETE_IN_USE FILE
    Push $0
    StrCpy $0 0
    ${Do}
        ClearErrors
        Delete "${FILE}"
        ${IfNot} ${Errors}
        ${OrIfNot} ${FileExists} "${FILE}"
            ${Break}
        ${EndIf}
        IntOp $0 $0 + 1
        ${If} $0 >= 25
            Delete /REBOOTOK "${FILE}"
            ${Break}
        ${EndIf}
        Sleep 200
    ${Loop}
    Pop $0
!macroend

; REMOVE_PROGRAM_FILES FOLDER: the files of the release in FOLDER deleted,
; and its licenses folder when it is empty then; the user's maps, any file
; of the user's and the uninstaller stay.
!macro REMOVE_PROGRAM_FILES PROGRAM_FOLDER
    !insertmacro DELETE_IN_USE "${PROGRAM_FOLDER}\${WINDOWLESS_SERVER}"
    !insertmacro DELETE_IN_USE "${PROGRAM_FOLDER}\setoutputs-serve.exe"
    !insertmacro DELETE_IN_USE "${PROGRAM_FOLDER}\setoutputs.exe"
    !insertmacro DELETE_IN_USE "${PROGRAM_FOLDER}\setoutputs-check.exe"
    !insertmacro DELETE_IN_USE "${PROGRAM_FOLDER}\setoutputs-send.exe"
    Delete "${PROGRAM_FOLDER}\README.md"
    Delete "${PROGRAM_FOLDER}\LICENSE"
    Delete "${PROGRAM_FOLDER}\THIRD-PARTY-NOTICES.txt"
    Delete "${PROGRAM_FOLDER}\OutputsMapping.sample.txt"
    Delete "${PROGRAM_FOLDER}\MameOutputs.sample.txt"
    Delete "${PROGRAM_FOLDER}\DmxOutputs.sample.txt"
    Delete "${PROGRAM_FOLDER}\OutputRules.sample.txt"
    ; Only the files shipped: a licenses folder of the user's, with files of
    ; theirs, stays.
    !include "${LICENSE_LIST}"
    RMDir "${PROGRAM_FOLDER}\licenses"
    !include "${DOCS_LIST}"
    RMDir "${PROGRAM_FOLDER}\docs"
!macroend

; --- The install.

; The options of a command line "PROGRAM" OPTIONS in $0: $LogonOptions.
Function options_of_command
    Push $1
    Push $2
    StrCpy $LogonOptions ""
    StrCpy $1 $0 1
    ${If} $1 == '"'
        StrCpy $1 $0 "" 1
        !insertmacro FIND_TEXT "" $1 '$\"' $2
        ${If} $2 >= 0
            IntOp $2 $2 + 1
            StrCpy $1 $1 "" $2
            ; Past the space between the program and its options.
            ${Do}
                StrCpy $2 $1 1
                ${If} $2 != " "
                    ${Break}
                ${EndIf}
                StrCpy $1 $1 "" 1
            ${Loop}
            StrCpy $LogonOptions $1
        ${EndIf}
    ${EndIf}
    Pop $2
    Pop $1
FunctionEnd

Function .onInit
    ; An earlier install's choice: its Run value, with its options.
    StrCpy $LogonStart 1
    StrCpy $LogonOptions ""
    ClearErrors
    ReadRegStr $0 HKCU "${RUN_KEY}" "${RUN_VALUE}"
    ${IfNot} ${Errors}
        Call options_of_command
    ${Else}
        ClearErrors
        ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
        ${IfNot} ${Errors}
        ${OrIf} ${Silent}
            ; Installed without it, or a first install that asks nothing.
            StrCpy $LogonStart 0
        ${EndIf}
    ${EndIf}
    ${GetParameters} $1
    ClearErrors
    ${GetOptions} $1 "/AUTOSTART=" $2
    ${IfNot} ${Errors}
        StrCpy $LogonStart 1
        StrCpy $LogonOptions $2
    ${Else}
        ClearErrors
        ${GetOptions} $1 "/AUTOSTART" $2
        ${IfNot} ${Errors}
            StrCpy $LogonStart 1
            StrCpy $LogonOptions ""
        ${EndIf}
    ${EndIf}
    ClearErrors
    ${GetOptions} $1 "/NOLOGONSTART" $2
    ${IfNot} ${Errors}
        StrCpy $LogonStart 0
    ${EndIf}
FunctionEnd

Function logon_page
    !insertmacro MUI_HEADER_TEXT "Start at logon" \
        "setoutputs-serve holds the controllers open for setoutputs-send, the panel, MAME and MQTT."
    nsDialogs::Create 1018
    Pop $0
    ${NSD_CreateCheckbox} 0 0 100% 12u "Start setoutputs-serve when I log on"
    Pop $LogonCheckbox
    ${If} $LogonStart == 1
        ${NSD_Check} $LogonCheckbox
    ${EndIf}
    ${NSD_CreateLabel} 0 20u 100% 10u "Its options (--mame 8000 --http 8484, say; see README):"
    Pop $0
    ${NSD_CreateText} 0 32u 100% 12u "$LogonOptions"
    Pop $LogonField
    ${NSD_CreateLabel} 0 54u 100% 40u "It runs without a window and is started at the end of this setup too. \
Its log is %LOCALAPPDATA%\setoutputs\serve.log (in the Start menu); setoutputs-send --stop ends it."
    Pop $0
    nsDialogs::Show
FunctionEnd

Function logon_page_leave
    ${NSD_GetState} $LogonCheckbox $0
    ${If} $0 == ${BST_CHECKED}
        StrCpy $LogonStart 1
    ${Else}
        StrCpy $LogonStart 0
    ${EndIf}
    ${NSD_GetText} $LogonField $LogonOptions
FunctionEnd

; The install folder on the user's Path, after every other entry, exactly
; once; the entry added is kept in the uninstall key for the uninstaller.
Function add_to_path
    !insertmacro PATH_VALUE_TYPE
    ${If} $0 == 2
        StrCpy $1 ${REG_EXPAND_SZ}
        StrCpy $3 ""
    ${ElseIf} $0 != 0
        Goto cannot
    ${ElseIf} $1 != ${REG_SZ}
    ${AndIf} $1 != ${REG_EXPAND_SZ}
        Goto cannot
    ${Else}
        ; Room for the folder, a separator and the end, in characters: a
        ; longer Path would be cut short by the installer's strings.
        StrLen $4 "$INSTDIR"
        IntOp $2 $2 / 2
        IntOp $2 $2 + $4
        IntOp $2 $2 + 2
        ${If} $2 >= ${NSIS_MAX_STRLEN}
            Goto cannot
        ${EndIf}
        ClearErrors
        ReadRegStr $3 HKCU "Environment" "Path"
        ${If} ${Errors}
            Goto cannot
        ${EndIf}
    ${EndIf}
    !insertmacro FIND_TEXT "" ";$3;" ";$INSTDIR;" $4
    ${If} $4 >= 0
        DetailPrint "$INSTDIR is on your Path already"
        Return
    ${EndIf}
    ; An empty entry ends the search of some shells (Wine's cmd): a Path
    ; that ends with ";" gets the folder without another.
    StrCpy $4 $3 1 -1
    ${If} $3 == ""
    ${OrIf} $4 == ";"
        StrCpy $5 "$INSTDIR"
    ${Else}
        StrCpy $5 ";$INSTDIR"
    ${EndIf}
    !insertmacro WRITE_PATH $1 "$3$5"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "PathEntry" "$5"
    ${If} $0 == 2
        WriteRegDWORD HKCU "${UNINSTALL_KEY}" "PathMade" 1
    ${EndIf}
    DetailPrint "Added $INSTDIR to your Path"
    Return
cannot:
    DetailPrint "Your Path was left as it is: add $INSTDIR to it yourself"
    MessageBox MB_OK|MB_ICONINFORMATION "Your Path is longer than this setup program can change without cutting \
it short, so it was left as it is.$\r$\n$\r$\nTo run setoutputs from any console, add this folder to it yourself \
(Settings > System > About > Advanced system settings > Environment Variables > Path):$\r$\n$\r$\n$INSTDIR" /SD IDOK
FunctionEnd

; MOVE_MAP FOLDER NAME: the user's map NAME brought from FOLDER into the
; install folder, unless the install folder has its own map of that name:
; then each stays where it is.
!macro MOVE_MAP FOLDER NAME
    ${If} ${FileExists} "${FOLDER}\${NAME}"
        ${If} ${FileExists} "$INSTDIR\${NAME}"
            DetailPrint "${FOLDER}\${NAME} stays there: $INSTDIR has a ${NAME} of its own"
        ${Else}
            ClearErrors
            Rename "${FOLDER}\${NAME}" "$INSTDIR\${NAME}"
            ${If} ${Errors}
                ; On another drive: copied, then taken away.
                CopyFiles /SILENT /FILESONLY "${FOLDER}\${NAME}" "$INSTDIR"
                ${If} ${FileExists} "$INSTDIR\${NAME}"
                    Delete "${FOLDER}\${NAME}"
                ${EndIf}
            ${EndIf}
            DetailPrint "Moved your ${NAME} here from ${FOLDER}"
        ${EndIf}
    ${EndIf}
!macroend

; An earlier install in another folder (its server stopped already) moved
; into this one: its programs and its Path entry gone, so that the Path
; leads to this folder's programs alone and the uninstaller finds all of
; ours here; the user's maps brought along; the folder removed when that
; leaves it empty.
Function move_earlier_install
    ClearErrors
    ReadRegStr $9 HKCU "${UNINSTALL_KEY}" "InstallLocation"
    ${If} ${Errors}
    ${OrIf} $9 == ""
    ${OrIf} $9 == $INSTDIR
        Return
    ${EndIf}
    DetailPrint "Moving setoutputs from $9 to $INSTDIR"
    !insertmacro REMOVE_FROM_PATH "" $9
    DeleteRegValue HKCU "${UNINSTALL_KEY}" "PathEntry"
    !insertmacro REMOVE_PROGRAM_FILES $9
    Delete "$9\uninstall.exe"
    !insertmacro MOVE_MAP $9 "OutputsMapping.txt"
    !insertmacro MOVE_MAP $9 "MameOutputs.txt"
    !insertmacro MOVE_MAP $9 "DmxOutputs.txt"
    !insertmacro MOVE_MAP $9 "OutputRules.txt"
    RMDir "$9"
FunctionEnd

Section "-install"
    SetOutPath "$INSTDIR"
    ; The server of an earlier install holds its executable: stopped, by
    ; this release's setoutputs-send, so that the new one can replace it.
    ; Exit status 1 (no server) is fine.
    ClearErrors
    ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
    ${IfNot} ${Errors}
    ${OrIf} ${FileExists} "$INSTDIR\setoutputs-send.exe"
        InitPluginsDir
        File "/oname=$PLUGINSDIR\setoutputs-send.exe" "${FILES}\setoutputs-send.exe"
        DetailPrint "Stopping the running setoutputs-serve"
        nsExec::Exec '"$PLUGINSDIR\setoutputs-send.exe" --stop --timeout ${STOP_TIMEOUT}'
        Pop $0
    ${EndIf}
    Call move_earlier_install
    ; Only files of the release: the user's OutputsMapping.txt,
    ; MameOutputs.txt and OutputRules.txt are never shipped, so never
    ; replaced.
    File "${FILES}\setoutputs.exe"
    File "${FILES}\setoutputs-check.exe"
    File "${FILES}\setoutputs-serve.exe"
    File "${FILES}\${WINDOWLESS_SERVER}"
    File "${FILES}\setoutputs-send.exe"
    File "${FILES}\README.md"
    File "${FILES}\LICENSE"
    File "${FILES}\THIRD-PARTY-NOTICES.txt"
    File "${FILES}\OutputsMapping.sample.txt"
    File "${FILES}\MameOutputs.sample.txt"
    File "${FILES}\DmxOutputs.sample.txt"
    File "${FILES}\OutputRules.sample.txt"
    SetOutPath "$INSTDIR\licenses"
    File /r "${FILES}\licenses\*"
    SetOutPath "$INSTDIR\docs"
    File /r "${FILES}\docs\*"
    SetOutPath "$INSTDIR"
    WriteUninstaller "$INSTDIR\uninstall.exe"

    CreateDirectory "${MENU_FOLDER}"
    CreateShortCut "${MENU_FOLDER}\setoutputs panel.lnk" "$INSTDIR\setoutputs-send.exe" "--panel --open" "" 0 \
        SW_SHOWMINIMIZED "" "Opens the test panel of the running setoutputs-serve (started with --http PORT)"
    ; setoutputs-check waits for Enter in a console of its own.
    CreateShortCut "${MENU_FOLDER}\setoutputs-check.lnk" "$INSTDIR\setoutputs-check.exe" "" "" 0 \
        SW_SHOWNORMAL "" "Shows the output controllers and what setoutputs would do"
    CreateShortCut "${MENU_FOLDER}\README.lnk" "$WINDIR\notepad.exe" '"$INSTDIR\README.md"'
    CreateShortCut "${MENU_FOLDER}\Uninstall setoutputs.lnk" "$INSTDIR\uninstall.exe"

    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "setoutputs"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "setoutputs developers"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\uninstall.exe",0'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

    Call add_to_path

    ${If} $LogonStart == 1
        ${If} $LogonOptions == ""
            StrCpy $0 '"$INSTDIR\${WINDOWLESS_SERVER}"'
        ${Else}
            StrCpy $0 '"$INSTDIR\${WINDOWLESS_SERVER}" $LogonOptions'
        ${EndIf}
        ; REG_SZ with the whole path: Wine's logon skips REG_EXPAND_SZ Run
        ; values, and nothing here needs expanding.
        WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" "$0"
        CreateShortCut "${MENU_FOLDER}\setoutputs-serve log.lnk" "$WINDIR\notepad.exe" '"${LOG_FOLDER}\serve.log"'
        DetailPrint "Starting setoutputs-serve $LogonOptions"
        ; Not from the install folder, which a running program would hold.
        SetOutPath "$PROFILE"
        Exec "$0"
        SetOutPath "$INSTDIR"
    ${Else}
        DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
        Delete "${MENU_FOLDER}\setoutputs-serve log.lnk"
    ${EndIf}
SectionEnd

; --- The uninstall.

Function un.onInit
    StrCpy $RemoveMaps 0
    ${GetParameters} $1
    ClearErrors
    ${GetOptions} $1 "/REMOVEMAPS" $2
    ${IfNot} ${Errors}
        StrCpy $RemoveMaps 1
    ${EndIf}
FunctionEnd

Function un.maps_page
    !insertmacro MUI_HEADER_TEXT "Your maps" "OutputsMapping.txt, MameOutputs.txt and other maps you wrote"
    nsDialogs::Create 1018
    Pop $0
    ${NSD_CreateLabel} 0 0 100% 24u "Your maps in $INSTDIR stay, for a later install, unless you tick this:"
    Pop $0
    ${NSD_CreateCheckbox} 0 28u 100% 12u "Also remove my maps"
    Pop $RemoveMapsCheckbox
    ${If} $RemoveMaps == 1
        ${NSD_Check} $RemoveMapsCheckbox
    ${EndIf}
    nsDialogs::Show
FunctionEnd

Function un.maps_page_leave
    ${NSD_GetState} $RemoveMapsCheckbox $0
    ${If} $0 == ${BST_CHECKED}
        StrCpy $RemoveMaps 1
    ${Else}
        StrCpy $RemoveMaps 0
    ${EndIf}
FunctionEnd

Section "Uninstall"
    ; First the server, which holds its executable and the controllers.
    DetailPrint "Stopping the running setoutputs-serve"
    nsExec::Exec '"$INSTDIR\setoutputs-send.exe" --stop --timeout ${STOP_TIMEOUT}'
    Pop $0
    DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
    !insertmacro REMOVE_FROM_PATH "un." "$INSTDIR"

    Delete "${MENU_FOLDER}\setoutputs panel.lnk"
    Delete "${MENU_FOLDER}\setoutputs-check.lnk"
    Delete "${MENU_FOLDER}\README.lnk"
    Delete "${MENU_FOLDER}\setoutputs-serve log.lnk"
    Delete "${MENU_FOLDER}\Uninstall setoutputs.lnk"
    RMDir "${MENU_FOLDER}"

    !insertmacro REMOVE_PROGRAM_FILES "$INSTDIR"
    ${If} $RemoveMaps == 1
        Delete "$INSTDIR\OutputsMapping.txt"
        Delete "$INSTDIR\MameOutputs.txt"
        Delete "$INSTDIR\DmxOutputs.txt"
        Delete "$INSTDIR\OutputRules.txt"
    ${EndIf}
    Delete "$INSTDIR\uninstall.exe"
    ; Only when empty: the user's maps and any file of theirs stay.
    RMDir "$INSTDIR"
    ; What the server keeps for this user, maps or no maps: the controllers'
    ; states (with one being written, one set aside as unreadable, and the
    ; lock that keeps a second server off them), the
    ; windowless server's log and the one before it, and the panel's address
    ; for each pipe (PIPE.panel). The folder goes when nothing else is in it.
    Delete "${LOG_FOLDER}\state"
    Delete "${LOG_FOLDER}\state.new"
    Delete "${LOG_FOLDER}\state.bad"
    Delete "${LOG_FOLDER}\state.lock"
    Delete "${LOG_FOLDER}\serve.log"
    Delete "${LOG_FOLDER}\serve.old.log"
    Delete "${LOG_FOLDER}\*.panel"
    Delete "${LOG_FOLDER}\*.panel.new"
    RMDir "${LOG_FOLDER}"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
