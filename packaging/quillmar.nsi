; Quillmar's Windows setup: one user's install without administrator rights, .nfo files opened
; with Quillmar, and an uninstaller that takes away what was added and nothing else.
;
;   makensis -DVERSION=1.0.0 packaging/quillmar.nsi      # build/quillmar-1.0.0-setup.exe
;
; The programs and the icons come from the windows-x86 and windows-x64 build trees unless X86_EXE,
; X64_EXE, ICON (the setup's own) and SHELL_ICON (the one installed for the shell to show, at every
; size) name others, and OUTFILE names where the setup goes (relative paths are taken from this
; folder, as makensis does). The installed files keep the times of the files named, and the setup
; records no other time: scripts/package gives them all the time of the build.

Unicode true
ManifestDPIAware true
SetCompressor /SOLID lzma
RequestExecutionLevel user

!ifndef VERSION
  !error "VERSION is not defined (makensis -DVERSION=1.0.0)"
!endif
!ifndef OUTFILE
  !define OUTFILE "..\build\quillmar-${VERSION}-setup.exe"
!endif
!ifndef X86_EXE
  !define X86_EXE "..\build\windows-x86\quillmar.exe"
!endif
!ifndef X64_EXE
  !define X64_EXE "..\build\windows-x64\quillmar.exe"
!endif
!ifndef ICON
  !define ICON "..\build\windows-x64\resources\quillmar.ico"
!endif
!ifndef SHELL_ICON
  !define SHELL_ICON "..\build\windows-x64\resources\shell\quillmar.ico"
!endif

; The setup's header, which the uninstaller is written with too, comes from NSIS with the time NSIS
; was built at; it is set to zero before the setup is written. makensis runs the command in this
; folder, and a failure of it, only a warning to NSIS, is an error here.
!tempfile HEADER
!packhdr "${HEADER}" 'python3 zero_pe_time.py "${HEADER}"'
!pragma warning error 5021

!define PUBLISHER "Velkaro"
!define PROG_ID "Velkaro.Quillmar.nfo"
!define CLASSES "Software\Classes"
!define APP_KEY "Software\Velkaro\Quillmar"
!define CAPABILITIES "${APP_KEY}\Capabilities"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillmar"
; Where the .nfo default that another program had set is kept until Quillmar is removed.
!define PREVIOUS_DEFAULT "Previous .nfo default"
!define SHCNE_ASSOCCHANGED 0x08000000

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include x64.nsh

Name "Quillmar"
OutFile "${OUTFILE}"
; Per user: %LOCALAPPDATA%\Programs is where Windows puts programs that one user installs.
InstallDir "$LOCALAPPDATA\Programs\Quillmar"
; An earlier install is upgraded where it is, wherever it was put.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "Quillmar ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "Quillmar"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "Quillmar ${VERSION} Setup"
VIAddVersionKey "LegalCopyright" "Copyright (c) 2026 ${PUBLISHER}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_NOAUTOCLOSE

!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Function .onInit
  SetShellVarContext current
FunctionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

Section "Quillmar" section_program
  SectionIn RO
  SetOutPath "$INSTDIR"
  ${If} ${RunningX64}
    File "/oname=quillmar.exe" "${X64_EXE}"
  ${Else}
    File "/oname=quillmar.exe" "${X86_EXE}"
  ${EndIf}
  ; The program's own icon has one size, 32 pixels; wherever the shell shows Quillmar, it takes this
  ; one, which has all, so that the icon is sharp at every size and display scale.
  File "/oname=quillmar.ico" "${SHELL_ICON}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\Quillmar.lnk" "$INSTDIR\quillmar.exe" "" "$INSTDIR\quillmar.ico" 0

  ; The type of .nfo files that Quillmar opens, and Quillmar among the programs offered for them.
  WriteRegStr HKCU "${CLASSES}\${PROG_ID}" "" "NFO document"
  WriteRegStr HKCU "${CLASSES}\${PROG_ID}\DefaultIcon" "" "$INSTDIR\quillmar.ico"
  WriteRegStr HKCU "${CLASSES}\${PROG_ID}\shell\open\command" "" '"$INSTDIR\quillmar.exe" "%1"'
  WriteRegNone HKCU "${CLASSES}\.nfo\OpenWithProgids" "${PROG_ID}"
  WriteRegStr HKCU "${CLASSES}\Applications\quillmar.exe" "FriendlyAppName" "Quillmar"
  WriteRegStr HKCU "${CLASSES}\Applications\quillmar.exe\DefaultIcon" "" "$INSTDIR\quillmar.ico"
  WriteRegStr HKCU "${CLASSES}\Applications\quillmar.exe\shell\open\command" "" \
      '"$INSTDIR\quillmar.exe" "%1"'
  WriteRegStr HKCU "${CLASSES}\Applications\quillmar.exe\SupportedTypes" ".nfo" ""

  ; Default Programs: what Settings lists under Quillmar.
  WriteRegStr HKCU "${CAPABILITIES}" "ApplicationName" "Quillmar"
  WriteRegStr HKCU "${CAPABILITIES}" "ApplicationDescription" \
      "Turns .nfo text art into UTF-8 text and opens it."
  WriteRegStr HKCU "${CAPABILITIES}" "ApplicationIcon" "$INSTDIR\quillmar.ico"
  WriteRegStr HKCU "${CAPABILITIES}\FileAssociations" ".nfo" "${PROG_ID}"
  WriteRegStr HKCU "Software\RegisteredApplications" "Quillmar" "${CAPABILITIES}"

  ; Apps & features.
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Quillmar"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\quillmar.ico"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; The per-user default for .nfo, which Windows lets a program set (UserChoice is the user's own).
Section "Open .nfo files with Quillmar" section_default
  ReadRegStr $0 HKCU "${CLASSES}\.nfo" ""
  ${If} $0 != ""
  ${AndIf} $0 != "${PROG_ID}"
    WriteRegStr HKCU "${APP_KEY}" "${PREVIOUS_DEFAULT}" $0
  ${EndIf}
  WriteRegStr HKCU "${CLASSES}\.nfo" "" "${PROG_ID}"
SectionEnd

Section "-tell the shell"
  System::Call 'shell32::SHChangeNotify(i ${SHCNE_ASSOCCHANGED}, i 0, p 0, p 0)'
SectionEnd

Section "Uninstall"
  Delete "$INSTDIR\quillmar.exe"
  Delete "$INSTDIR\quillmar.ico"
  ; The uninstaller that started this copy may still be ending, and its file cannot go while it
  ; runs: it is tried again for up to ten seconds.
  StrCpy $2 0
  ${DoWhile} ${FileExists} "$INSTDIR\uninstall.exe"
    Delete "$INSTDIR\uninstall.exe"
    ${IfThen} $2 >= 100 ${|} ${ExitDo} ${|}
    ${IfThen} ${FileExists} "$INSTDIR\uninstall.exe" ${|} Sleep 100 ${|}
    IntOp $2 $2 + 1
  ${Loop}
  RMDir "$INSTDIR"
  ; Windows makes %LOCALAPPDATA%\Programs on demand; left empty, it goes too.
  RMDir "$LOCALAPPDATA\Programs"
  Delete "$SMPROGRAMS\Quillmar.lnk"

  ; The .nfo default goes back to what it was, unless another program has taken it since.
  ReadRegStr $0 HKCU "${CLASSES}\.nfo" ""
  ${If} $0 == "${PROG_ID}"
    ReadRegStr $1 HKCU "${APP_KEY}" "${PREVIOUS_DEFAULT}"
    ${If} $1 != ""
      WriteRegStr HKCU "${CLASSES}\.nfo" "" $1
    ${Else}
      DeleteRegValue HKCU "${CLASSES}\.nfo" ""
    ${EndIf}
  ${EndIf}
  DeleteRegValue HKCU "${CLASSES}\.nfo\OpenWithProgids" "${PROG_ID}"
  DeleteRegKey /ifempty HKCU "${CLASSES}\.nfo\OpenWithProgids"
  DeleteRegKey /ifempty HKCU "${CLASSES}\.nfo"
  DeleteRegKey HKCU "${CLASSES}\${PROG_ID}"
  DeleteRegKey HKCU "${CLASSES}\Applications\quillmar.exe"
  DeleteRegKey /ifempty HKCU "${CLASSES}\Applications"

  DeleteRegValue HKCU "Software\RegisteredApplications" "Quillmar"
  DeleteRegKey /ifempty HKCU "Software\RegisteredApplications"
  DeleteRegKey HKCU "${APP_KEY}"
  DeleteRegKey /ifempty HKCU "Software\${PUBLISHER}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"

  System::Call 'shell32::SHChangeNotify(i ${SHCNE_ASSOCCHANGED}, i 0, p 0, p 0)'

  ; This runs as a copy in a folder of the temporary folder, which it cannot delete while it runs.
  ; Both go when Windows next starts: the folder is asked for again after the copy, since the
  ; request that NSIS makes for it comes first, while the copy is still in it.
  ${If} $EXEDIR != $INSTDIR
    Delete /REBOOTOK "$EXEPATH"
    RMDir /REBOOTOK "$EXEDIR"
  ${EndIf}
SectionEnd
