; The Windows installer: lanecaster.exe, lanecaster.com and wintun.dll into Program Files, a
; Start-menu entry, an uninstaller and its entry in the installed-programs list.
;
; Built by the Windows build (makensis), which defines:
;   VERSION   the program's version, three numbers
;   EXE, COM  the two programs to install
;   WINTUN    the wintun.dll to install beside them
;   OUTFILE   the installer to write
;
; Command line: besides NSIS's own /S and /D=<folder>, the words the program's updater starts it
; with: /VERYSILENT (no window at all, as /S), /SUPPRESSMSGBOXES (no message box: every box takes its
; default answer), /NORESTART (this installer never restarts the machine anyway), /UPDATE=1 (an
; update of a running program: start it again at the end) and /TASKS= (no optional tasks; there are
; none).
;
; The user's own files (rules, usage history, settings, in the user's application data) are never
; touched, by an update or by the uninstaller.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!include "FileFunc.nsh"
!include "LogicLib.nsh"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Lanecaster"

Name "Lanecaster"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Lanecaster"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "Lanecaster"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "Lanecaster installer"
VIAddVersionKey "LegalCopyright" "Lanecaster"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var Update

; StopRunning: asks a running Lanecaster to stop routing and quit, as `lanecaster quit` does, and
; waits until the program file is free to be replaced or removed. Defined for the installer and for
; the uninstaller (whose functions carry the "un." prefix).
!macro StopRunning prefix
Function ${prefix}StopRunning
  ${IfNot} ${FileExists} "$INSTDIR\lanecaster.exe"
    Return
  ${EndIf}
  nsExec::Exec '"$INSTDIR\lanecaster.exe" quit'
  Pop $0
  StrCpy $1 0
  ${Do}
    ; A program file that is running cannot be opened for writing.
    ClearErrors
    FileOpen $2 "$INSTDIR\lanecaster.exe" a
    ${IfNot} ${Errors}
      FileClose $2
      ${Break}
    ${EndIf}
    IntOp $1 $1 + 1
    ${If} $1 > 40
      MessageBox MB_OK|MB_ICONSTOP "Lanecaster is still running and did not stop. Quit it from its tray icon (or with `lanecaster quit`), then try again." /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
    Sleep 500
  ${Loop}
FunctionEnd
!macroend
!insertmacro StopRunning ""
!insertmacro StopRunning "un."

Function .onInit
  SetShellVarContext all
  StrCpy $Update 0
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/VERYSILENT" $R1
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/UPDATE=" $R1
  ${IfNot} ${Errors}
  ${AndIf} $R1 == "1"
    StrCpy $Update 1
  ${EndIf}
  ; An update goes where the program is, unless a folder was given with /D.
  ReadRegStr $R2 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ClearErrors
  ${GetOptions} $R0 "/D=" $R1
  ${If} ${Errors}
  ${AndIf} $R2 != ""
    StrCpy $INSTDIR $R2
  ${EndIf}
FunctionEnd

Section "Lanecaster"
  SectionIn RO
  Call StopRunning
  SetOutPath "$INSTDIR"
  File "/oname=lanecaster.exe" "${EXE}"
  File "/oname=lanecaster.com" "${COM}"
  File "/oname=wintun.dll" "${WINTUN}"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  CreateShortCut "$SMPROGRAMS\Lanecaster.lnk" "$INSTDIR\lanecaster.exe" "app" "$INSTDIR\lanecaster.exe" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Lanecaster"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Lanecaster"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\lanecaster.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  ; The updater quit the program to let this run; it comes back as it starts at sign-in.
  ${If} $Update == 1
    Exec '"$INSTDIR\lanecaster.exe" app -minimized'
  ${EndIf}
SectionEnd

Function un.onInit
  SetShellVarContext all
FunctionEnd

Section "Uninstall"
  Call un.StopRunning
  ; The sign-in task would start a program that is gone; what a crashed run left is undone while the
  ; program that can undo it is still there.
  nsExec::Exec '"$INSTDIR\lanecaster.exe" autostart off'
  Pop $0
  nsExec::Exec '"$INSTDIR\lanecaster.exe" cleanup'
  Pop $0

  Delete "$INSTDIR\lanecaster.exe"
  Delete "$INSTDIR\lanecaster.com"
  Delete "$INSTDIR\wintun.dll"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Lanecaster.lnk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; The program's own folder under ProgramData (downloaded installers, the record of a crashed
  ; run): the program's, not the user's.
  RMDir /r "$APPDATA\Lanecaster"
SectionEnd
