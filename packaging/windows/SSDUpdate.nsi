; The Windows installer of SSDUpdate: the program, the drive vendor's flasher
; beside it, and the values the update library reads from the registry.
; Built by scripts/windows-installer.sh, which passes:
;   EXE       SSDUpdate.exe to install
;   FLASHER   the flasher to install beside it as UpgradeFW_SBFK6R9T.exe
;   OUTFILE   the installer to write
;   APPKEY    the application key the update feed files packages under
;   FEED      optional: the update feed (directory or http(s) base URL)
;   FEEDKEY   optional: the feed's Ed25519 public key, base64
; An administrator may override the last three per machine:
;   setup.exe /S [/APPKEY=key] [/UPDATEFEED=url] [/UPDATEKEY=base64] [/D=dir]
; The uninstaller removes what the installer added and nothing else: the
; program's own data (logs, telemetry cache) in the data directory stays.
; An upgrade goes where the earlier installation is, and nothing is written
; while the program or its flasher runs from there (status 2).

Unicode true
Target amd64-unicode
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include FileFunc.nsh
!include LogicLib.nsh

!define NAME "SSDUpdate"
!define COMPANY "corvid"
!define SETTINGS_KEY "SOFTWARE\${COMPANY}\${NAME}"
!define UNINSTALL_KEY "SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\${NAME}"
; Windows Error Reporting writes a dump from another process for what the
; program's own handler never sees (a stack overflow, a fail-fast exit).
!define LOCALDUMPS_KEY "SOFTWARE\Microsoft\Windows\Windows Error Reporting\LocalDumps\${NAME}.exe"
; What the program has to say before its own log exists goes to the Event
; Log under its name, shown with the message table in the program itself.
!define EVENTLOG_KEY "SYSTEM\CurrentControlSet\Services\EventLog\Application\${NAME}"
!getdllversion "${EXE}" VERSION_
!define VERSION "${VERSION_1}.${VERSION_2}.${VERSION_3}.${VERSION_4}"
!ifndef FEED
  !define FEED ""
!endif
!ifndef FEEDKEY
  !define FEEDKEY ""
!endif

Name "${NAME} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${COMPANY}\${NAME}"
; An upgrade replaces the earlier installation wherever that is, rather than
; leaving it to run on beside a new one.
InstallDirRegKey HKLM "${SETTINGS_KEY}" "InstallPath"
; A file that cannot be written ends the installation (in silent mode too,
; where NSIS would otherwise skip it): never a mix of two versions.
AllowSkipFiles off
ShowInstDetails show
VIProductVersion "${VERSION}"
VIAddVersionKey "ProductName" "${NAME}"
VIAddVersionKey "CompanyName" "${COMPANY}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${NAME} installer"
VIAddVersionKey "LegalCopyright" "${COMPANY}"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var AppKey
Var Feed
Var FeedKey

; SYSTEM and Administrators may change the installation directory, the
; machine's users only read and run what is in it, whatever the folder above
; allows (one at a drive's root lets every user change what is created in
; it): otherwise anyone could replace the programs, or add a DLL that
; SSDUpdate.exe imports, which a privileged copy would then run. The owner is
; Administrators, since an owner may always change the access list; the
; entries pass on to what is created inside. 0x1200a9: read and execute.
!define INSTDIR_SDDL "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"
; OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
; PROTECTED_DACL_SECURITY_INFORMATION (0x80000005) as NSIS's signed integer.
!define SET_OWNER_AND_PROTECTED_DACL -2147483643

; In: the reason on the stack. Ends the installation with status 2 and the
; reason shown, or in silent mode written to the standard error of whoever
; started the installer, when it has one.
Function Refuse
  Exch $R0
  DetailPrint $R0
  System::Call 'kernel32::GetStdHandle(i -12) p .r1'
  ${If} $1 != 0
  ${AndIf} $1 != -1
    StrCpy $R0 "$R0$\r$\n"
    StrLen $2 $R0
    System::Call 'kernel32::WriteFile(p r1, m R0, i r2, *i .r3, p 0)'
  ${EndIf}
  MessageBox MB_OK|MB_ICONSTOP $R0 /SD IDOK
  SetErrorLevel 2
  Abort
FunctionEnd

; Windows keeps a running program's file from being opened for writing: a
; file of the installation that cannot be opened so is in use, and nothing
; may be replaced then.
!macro RefuseWhileRunning FILE
  ${If} ${FileExists} "$INSTDIR\${FILE}"
    ClearErrors
    FileOpen $0 "$INSTDIR\${FILE}" a
    ${If} ${Errors}
      Push "${FILE} is running from $INSTDIR (or something else keeps it open): nothing was installed. Run the installer again once it has ended."
      Call Refuse
    ${EndIf}
    FileClose $0
  ${EndIf}
!macroend

Function ProtectInstallDir
  System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w "${INSTDIR_SDDL}", i 1, *p .r1, p 0) i .r0'
  ${If} $0 == 0
    Push "Cannot make the access list for $INSTDIR: nothing was installed."
    Call Refuse
  ${EndIf}
  System::Call 'advapi32::GetSecurityDescriptorOwner(p r1, *p .r2, *i .r3) i .r0'
  System::Call 'advapi32::GetSecurityDescriptorDacl(p r1, *i .r3, *p .r4, *i .r5) i .r0'
  ; Also gives the files already there (an earlier installation's) the new
  ; entries in place of those they had from the folder above.
  System::Call 'advapi32::SetNamedSecurityInfoW(w "$INSTDIR", i 1, i ${SET_OWNER_AND_PROTECTED_DACL}, p r2, p 0, p r4, p 0) i .r0'
  ${If} $0 != 0
    ; Wine refuses the protection flag. The older call stores the same
    ; descriptor, protection included, but changes nothing already inside.
    System::Call 'advapi32::SetFileSecurityW(w "$INSTDIR", i 5, p r1) i .r0'
    ${If} $0 == 0
      System::Call 'kernel32::LocalFree(p r1)'
      Push "Cannot set the access list of $INSTDIR: nothing was installed."
      Call Refuse
    ${EndIf}
  ${EndIf}
  System::Call 'kernel32::LocalFree(p r1)'
FunctionEnd

; The value of "/NAME=value" on the command line, else DEFAULT. A value runs
; to the next " /" or, when quoted, to its closing quote: unlike GetOptions,
; this keeps the slashes of a URL.
!macro Option NAME DEFAULT RESULT
  Push "/${NAME}="
  Call Option
  Pop $R0
  ${If} ${Errors}
    StrCpy ${RESULT} "${DEFAULT}"
  ${Else}
    StrCpy ${RESULT} $R0
  ${EndIf}
!macroend

; In: the switch ("/NAME=") on the stack. Out: its value on the stack, and
; the error flag when the command line does not have it.
Function Option
  Exch $R9
  Push $R8
  Push $R7
  Push $R6
  Push $R5
  Push $R4
  ${GetParameters} $R8
  StrCpy $R8 " $R8"
  StrCpy $R9 " $R9"
  StrLen $R7 $R9
  StrLen $R6 $R8
  StrCpy $R5 0
  ClearErrors
  ${Do}
    ${If} $R5 > $R6
      SetErrors
      StrCpy $R4 ""
      ${Break}
    ${EndIf}
    StrCpy $R4 $R8 $R7 $R5
    ${If} $R4 == $R9  ; ignoring case, as Windows switches do
      IntOp $R5 $R5 + $R7
      StrCpy $R4 $R8 "" $R5
      StrCpy $R9 $R4 1
      ${If} $R9 == '"'
        StrCpy $R4 $R4 "" 1
        StrCpy $R9 '"'
      ${Else}
        StrCpy $R9 " /"
      ${EndIf}
      ; Cut at the terminator.
      StrLen $R6 $R9
      StrCpy $R5 0
      ${Do}
        StrCpy $R7 $R4 $R6 $R5
        ${If} $R7 == $R9
        ${OrIf} $R7 == ""
          ${Break}
        ${EndIf}
        IntOp $R5 $R5 + 1
      ${Loop}
      StrCpy $R4 $R4 $R5
      ${Break}
    ${EndIf}
    IntOp $R5 $R5 + 1
  ${Loop}
  StrCpy $R9 $R4
  Pop $R4
  Pop $R5
  Pop $R6
  Pop $R7
  Pop $R8
  Exch $R9
FunctionEnd

Section "Install"
  SetRegView 64
  SetShellVarContext all
  !insertmacro RefuseWhileRunning "${NAME}.exe"
  !insertmacro RefuseWhileRunning "UpgradeFW_SBFK6R9T.exe"
  !insertmacro Option "APPKEY" "${APPKEY}" $AppKey
  !insertmacro Option "UPDATEFEED" "${FEED}" $Feed
  !insertmacro Option "UPDATEKEY" "${FEEDKEY}" $FeedKey

  ; What existed before is never removed by the uninstaller, even when empty.
  ${IfNot} ${FileExists} "$PROGRAMFILES64\${COMPANY}\*.*"
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "MadeCompanyDir" 1
  ${EndIf}
  ClearErrors
  EnumRegKey $0 HKLM "SOFTWARE\${COMPANY}" 0
  ${If} ${Errors}
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "MadeCompanyKey" 1
  ${EndIf}

  SetOutPath "$INSTDIR"
  Call ProtectInstallDir
  File "/oname=${NAME}.exe" "${EXE}"
  File "/oname=UpgradeFW_SBFK6R9T.exe" "${FLASHER}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  WriteRegStr HKLM "${SETTINGS_KEY}" "AppKey" $AppKey
  WriteRegStr HKLM "${SETTINGS_KEY}" "InstallPath" "$INSTDIR"
  ; Without them the program's built-in defaults apply, so an empty value is
  ; never written; the uninstaller learns which were written.
  ${If} $Feed != ""
    WriteRegStr HKLM "${SETTINGS_KEY}" "UpdateFeed" $Feed
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "WroteUpdateFeed" 1
  ${EndIf}
  ${If} $FeedKey != ""
    WriteRegStr HKLM "${SETTINGS_KEY}" "UpdateKey" $FeedKey
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "WroteUpdateKey" 1
  ${EndIf}

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${NAME}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${COMPANY}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ; In the profile of the account that crashed, which only it and the
  ; administrators may write: a folder of its own elsewhere could be made
  ; first, or be a junction, by a standard user. Mini dumps, the last ten.
  WriteRegExpandStr HKLM "${LOCALDUMPS_KEY}" "DumpFolder" "%LOCALAPPDATA%\CrashDumps"
  WriteRegDWORD HKLM "${LOCALDUMPS_KEY}" "DumpType" 1
  WriteRegDWORD HKLM "${LOCALDUMPS_KEY}" "DumpCount" 10
  WriteRegExpandStr HKLM "${EVENTLOG_KEY}" "EventMessageFile" "$INSTDIR\${NAME}.exe"
  ; Errors, warnings and information.
  WriteRegDWORD HKLM "${EVENTLOG_KEY}" "TypesSupported" 7
  ; Last: the update library takes it for what is installed, so only a
  ; complete installation may claim its version.
  WriteRegStr HKLM "${SETTINGS_KEY}" "Version" "${VERSION}"
SectionEnd

Section "Uninstall"
  SetRegView 64
  SetShellVarContext all
  Delete "$INSTDIR\${NAME}.exe"
  Delete "$INSTDIR\UpgradeFW_SBFK6R9T.exe"
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: whatever else lies there was not ours.
  RMDir "$INSTDIR"
  ReadRegDWORD $0 HKLM "${UNINSTALL_KEY}" "MadeCompanyDir"
  ${If} $0 == 1
    RMDir "$PROGRAMFILES64\${COMPANY}"
  ${EndIf}

  DeleteRegValue HKLM "${SETTINGS_KEY}" "AppKey"
  DeleteRegValue HKLM "${SETTINGS_KEY}" "Version"
  DeleteRegValue HKLM "${SETTINGS_KEY}" "InstallPath"
  ReadRegDWORD $0 HKLM "${UNINSTALL_KEY}" "WroteUpdateFeed"
  ${If} $0 == 1
    DeleteRegValue HKLM "${SETTINGS_KEY}" "UpdateFeed"
  ${EndIf}
  ReadRegDWORD $0 HKLM "${UNINSTALL_KEY}" "WroteUpdateKey"
  ${If} $0 == 1
    DeleteRegValue HKLM "${SETTINGS_KEY}" "UpdateKey"
  ${EndIf}
  DeleteRegKey /ifempty HKLM "${SETTINGS_KEY}"
  ReadRegDWORD $0 HKLM "${UNINSTALL_KEY}" "MadeCompanyKey"
  ${If} $0 == 1
    DeleteRegKey /ifempty HKLM "SOFTWARE\${COMPANY}"
  ${EndIf}
  DeleteRegKey HKLM "${LOCALDUMPS_KEY}"
  DeleteRegKey HKLM "${EVENTLOG_KEY}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
