; The per-user Windows installer of Quillmar: the program and the libraries
; it ships beside it, the Start-menu shortcut stamped with the program's
; taskbar identity, and an uninstaller that takes all of it away again.
;   makensis -DBIN=<folder with Quillmar.exe> -DSOURCE=<checkout> -DOUT=<setup.exe>
;            [-DLICENSES=<the libraries' share/licenses>] quillmar.nsi

Unicode true
; A 64-bit installer for a 64-bit program (and Wine prefixes without 32-bit support).
Target amd64-unicode
SetCompressor /SOLID lzma
Name "Quillmar"
OutFile "${OUT}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\Quillmar"
ShowInstDetails nevershow
ShowUninstDetails nevershow

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillmar"

Page instfiles
UninstPage instfiles

Section "Quillmar"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  File "${BIN}\Quillmar.exe"
  File "${BIN}\libglib-2.0-0.dll"
  File "${BIN}\libgobject-2.0-0.dll"
  File "${BIN}\libgmodule-2.0-0.dll"
  File "${BIN}\libgio-2.0-0.dll"
  File "${BIN}\libnice-10.dll"
  File "${BIN}\libqrencode.dll"
  File "/oname=LICENSE.txt" "${SOURCE}\LICENSE"
  File "/oname=THIRD_PARTY_NOTICES.md" "${SOURCE}\THIRD_PARTY_NOTICES.md"
!ifdef LICENSES
  SetOutPath "$INSTDIR\licenses"
  File /r "${LICENSES}\*"
  SetOutPath "$INSTDIR"
!endif
  WriteUninstaller "$INSTDIR\Uninstall Quillmar.exe"

  CreateShortCut "$SMPROGRAMS\Quillmar.lnk" "$INSTDIR\Quillmar.exe"
  ; The running program and its shortcut share one taskbar button.
  ExecWait '"$INSTDIR\Quillmar.exe" --register-shortcut'

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Quillmar"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Quillmar.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Quillmar"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall Quillmar.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall Quillmar.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Delete "$SMPROGRAMS\Quillmar.lnk"
  Delete "$INSTDIR\Quillmar.exe"
  Delete "$INSTDIR\libglib-2.0-0.dll"
  Delete "$INSTDIR\libgobject-2.0-0.dll"
  Delete "$INSTDIR\libgmodule-2.0-0.dll"
  Delete "$INSTDIR\libgio-2.0-0.dll"
  Delete "$INSTDIR\libnice-10.dll"
  Delete "$INSTDIR\libqrencode.dll"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\THIRD_PARTY_NOTICES.md"
  RMDir /r "$INSTDIR\licenses"
  Delete "$INSTDIR\Uninstall Quillmar.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
