# The Windows cmdlets the agent's scripts call, for real PowerShell 7 on Linux.
#
# Each one takes the real parameter names (and positions, pipeline input and
# wildcards where the real one takes them) and answers with objects that carry
# the real property names and types, over one computer kept in a JSON file
# named by TARNEL_WINDOWS_STATE. The cmdlets that change the computer write
# the file back and add a line to its "log" ({"cmd": ..., "target": ...}).
#
# The state (every key optional):
#   printers:  [{Name, DriverName, PortName, Location, Comment, Type ("Local" or
#              "Connection"), Shared, WorkOffline, PrinterStatus (Win32_Printer's
#              number), ExtendedPrinterStatus, Network, Default,
#              Config {Color, DuplexingMode, PaperSize, Collate},
#              Properties [{PropertyName, Value}],
#              Settings {SupportsColor, CanDuplex, IsValid, PaperSizes [..]},
#              Jobs [{Id, DocumentName, UserName, JobStatus ("Error, Printing"),
#                     SubmittedTime (ISO 8601), TotalPages,
#                     Sticky ("restart": gone only with the spooler's restart;
#                             "always": never goes)}]}]
#   ports:     [{Name, PrinterHostAddress, Description, PortMonitor, PortNumber,
#              Protocol (1 raw, 2 LPR), LprHostAddress, LprQueueName,
#              SNMPEnabled, SNMPCommunity}]
#   drivers:   [{Name, DriverVersion (a number), Manufacturer}]
#   driver_store: [names]: what Add-PrinterDriver may install (absent: anything)
#   services:  [{Name, DisplayName, Status ("Running", "Stopped")}]
#   events:    {LogName: [{Id, RecordId, TimeCreated, Properties [values]}]}
#   neighbors: [{IPAddress, LinkLayerAddress, State ("Reachable"...), InterfaceAlias}]
#   pnp:       [{InstanceId, FriendlyName, Properties {KeyName: Data}}]
#   registry:  {"HKLM:\...\key": {ValueName: value}}
#   broken:    {cmdlet name: message}: that cmdlet fails with the message, as
#              when the spooler or the CIM server does not answer
#   deny:      [cmdlet names, or "*"]: those that change the computer are
#              refused as for a person without administrator rights
#   elevation: what the person answers the prompt of Start-Process -Verb
#              RunAs: "accept" (the default: the program runs with
#              administrator rights, which "deny" does not refuse), "cancel",
#              or "noop" (accepted, and the program does nothing)
#   exit_codes: {program file name: exit code} for Start-Process -PassThru
#   processes: what Start-Process (or Invoke-Item) started, {FilePath,
#              ArgumentList, Verb, CommandLine, Argv (the command line split
#              as Windows splits it)}; a program's -FilePath of this
#              computer's files with wildcards starts the file that
#              matches, as the real one does, else the text
#   running:   processes Wait-Process can wait for, [{Id, Name, Exits
#              {Write: a path the process writes as it ends, as an
#              installer replaces a program; Text: what it writes}}]
#   clock:     "fast": Start-Sleep returns at once, logging the seconds
#   shortcuts: {path: {TargetPath, Arguments, IconLocation, Description}}
#   log:       the changes made, in order

Set-StrictMode -Version 3

# ---- the types of the real objects -----------------------------------------

enum PrinterType { Local = 0; Connection = 1 }
enum DuplexingModeEnum { OneSided = 0; TwoSidedLongEdge = 1; TwoSidedShortEdge = 2 }
enum PaperSizeEnum { Custom = 0; Letter = 1; Legal = 2; A4 = 3; Executive = 4; A3 = 5; A5 = 6; B5 = 7; Tabloid = 8 }
[Flags()] enum JobStatus {
  Normal = 0; Paused = 1; Error = 2; Deleting = 4; Spooling = 8; Printing = 16; Offline = 32; PaperOut = 64
  Printed = 128; Deleted = 256; Blocked = 512; UserIntervention = 1024; Restarting = 2048; Complete = 4096
  Retained = 8192; RenderingLocally = 16384
}
enum NeighborState { Unreachable = 0; Incomplete = 1; Probe = 2; Delay = 3; Stale = 4; Reachable = 5; Permanent = 6 }

# ---- the state --------------------------------------------------------------

function twLoad {
  $path = $env:TARNEL_WINDOWS_STATE
  if (-not $path) { throw 'TARNEL_WINDOWS_STATE names no state file' }
  $text = [System.IO.File]::ReadAllText($path)
  $s = ConvertFrom-Json -InputObject $text -AsHashtable -Depth 64
  foreach ($k in 'printers', 'ports', 'drivers', 'services', 'neighbors', 'pnp', 'deny', 'processes', 'running', 'log') {
    if (-not $s.Contains($k) -or $null -eq $s[$k]) { $s[$k] = [System.Collections.ArrayList]::new() }
    else { $s[$k] = [System.Collections.ArrayList]@($s[$k]) }
  }
  foreach ($k in 'events', 'registry', 'shortcuts', 'exit_codes') {
    if (-not $s.Contains($k) -or $null -eq $s[$k]) { $s[$k] = [ordered]@{} }
  }
  # Lists that a cmdlet shortens; a printer without them stays without them.
  foreach ($p in $s.printers) {
    foreach ($k in 'Jobs', 'Properties') {
      if ($p.Contains($k) -and $null -ne $p[$k]) { $p[$k] = [System.Collections.ArrayList]@($p[$k]) }
    }
  }
  $s
}

function twSave($s) {
  $text = ConvertTo-Json -InputObject $s -Depth 64
  [System.IO.File]::WriteAllText($env:TARNEL_WINDOWS_STATE, $text, [System.Text.UTF8Encoding]::new($false))
}

function twLog($s, [string]$cmd, $target, $with = $null) {
  $entry = [ordered]@{ cmd = $cmd; target = $target }
  if ($null -ne $with) { $entry.with = $with }
  [void]$s.log.Add($entry)
}

function twGet($h, [string]$key, $default = $null) {
  if ($null -ne $h -and $h.Contains($key) -and $null -ne $h[$key]) { return $h[$key] }
  $default
}

# A -Name that takes wildcards: a pattern, matched as the real cmdlets do
# (case-insensitively; [ and ] make a character class).
function twLike([string]$value, [string]$pattern) {
  [System.Management.Automation.WildcardPattern]::new($pattern, [System.Management.Automation.WildcardOptions]::IgnoreCase).IsMatch($value)
}

function twHasWildcard([string]$pattern) {
  [System.Management.Automation.WildcardPattern]::ContainsWildcardCharacters($pattern)
}

# The CIM cmdlets' answer to a name that is no wildcard and matches nothing.
function twNotFound($cmdlet, [string]$class, [string]$property, [string]$value) {
  $ex = [System.Management.Automation.ItemNotFoundException]::new(
    "No $class objects found with property '$property' equal to '$value'.  Verify the value of the property and retry.")
  $rec = [System.Management.Automation.ErrorRecord]::new($ex, "CmdletizationQuery_NotFound_$property",
    [System.Management.Automation.ErrorCategory]::ObjectNotFound, $value)
  $cmdlet.WriteError($rec)
}

function twFail($cmdlet, [string]$message, [string]$id, $target, [string]$category = 'InvalidOperation') {
  $ex = [System.InvalidOperationException]::new($message)
  $rec = [System.Management.Automation.ErrorRecord]::new($ex, $id,
    [System.Management.Automation.ErrorCategory]$category, $target)
  $cmdlet.WriteError($rec)
}

# Refused without administrator rights, in the words and code Windows uses.
function twDenied($s, $cmdlet, [string]$name, $target) {
  if ($env:TARNEL_WINDOWS_ELEVATED -eq '1') { return $false }
  if ($s.deny -contains '*' -or $s.deny -contains $name) {
    $ex = [System.UnauthorizedAccessException]::new('Access was denied to the specified resource.')
    $rec = [System.Management.Automation.ErrorRecord]::new($ex, "HRESULT 0x80070005,$name",
      [System.Management.Automation.ErrorCategory]::PermissionDenied, $target)
    if ($null -eq $cmdlet) { throw $rec }
    $cmdlet.WriteError($rec)
    return $true
  }
  $false
}

# A cmdlet whose service does not answer (state "broken").
function twBroken($s, $cmdlet, [string]$name) {
  if (-not $s.Contains('broken') -or $null -eq $s.broken -or -not $s.broken.Contains($name)) { return $false }
  $ex = [System.Runtime.InteropServices.COMException]::new([string]$s.broken[$name])
  $cmdlet.WriteError([System.Management.Automation.ErrorRecord]::new($ex, "HRESULT 0x800706ba,$name",
      [System.Management.Automation.ErrorCategory]::ResourceUnavailable, $null))
  $true
}

# Printers picked by -Name patterns, with the real cmdlets' errors for a
# plain name that picks none.
function twPick($s, $cmdlet, [string[]]$names, [string]$property = 'Name') {
  $out = [System.Collections.ArrayList]::new()
  foreach ($n in $names) {
    $hit = @($s.printers | Where-Object { twLike $_.Name $n })
    if ($hit.Count -eq 0 -and -not (twHasWildcard $n)) { twNotFound $cmdlet 'MSFT_Printer' $property $n }
    foreach ($h in $hit) { if (-not $out.Contains($h)) { [void]$out.Add($h) } }
  }
  , $out
}

function twByName($s, [string]$name) {
  foreach ($p in $s.printers) { if ($p.Name -ceq $name) { return $p } }
  foreach ($p in $s.printers) { if ($p.Name -eq $name) { return $p } }
  $null
}

# The printers of -InputObject / -PrinterObject objects, found again by name.
function twFromObjects($s, $objects) {
  $out = [System.Collections.ArrayList]::new()
  foreach ($o in $objects) {
    $name = if ($o -is [string]) { $o } else { $o.Name }
    $p = twByName $s $name
    if ($p -and -not $out.Contains($p)) { [void]$out.Add($p) }
  }
  , $out
}

# ---- the objects --------------------------------------------------------------

function twPrinterObject($p) {
  $o = [pscustomobject][ordered]@{
    Name         = [string]$p.Name
    ComputerName = $null
    Type         = [PrinterType](twGet $p 'Type' 'Local')
    ShareName    = [string](twGet $p 'ShareName' '')
    PortName     = [string](twGet $p 'PortName' '')
    DriverName   = [string](twGet $p 'DriverName' '')
    Location     = [string](twGet $p 'Location' '')
    Comment      = [string](twGet $p 'Comment' '')
    Shared       = [bool](twGet $p 'Shared' $false)
    Published    = [bool](twGet $p 'Published' $false)
    PrinterStatus = [uint32](twGet $p 'Status' 0)
    JobCount     = [uint32]@(twGet $p 'Jobs' @()).Count
  }
  $o.PSObject.TypeNames.Insert(0, 'Microsoft.Management.Infrastructure.CimInstance#ROOT/StandardCimv2/MSFT_Printer')
  $o
}

function twWin32Printer($p) {
  $o = [pscustomobject][ordered]@{
    Name                  = [string]$p.Name
    PortName              = [string](twGet $p 'PortName' '')
    DriverName            = [string](twGet $p 'DriverName' '')
    Location              = [string](twGet $p 'Location' '')
    WorkOffline           = [bool](twGet $p 'WorkOffline' $false)
    PrinterStatus         = [uint16](twGet $p 'PrinterStatus' 3)
    ExtendedPrinterStatus = [uint16](twGet $p 'ExtendedPrinterStatus' 2)
    Network               = [bool](twGet $p 'Network' $false)
    Local                 = -not [bool](twGet $p 'Network' $false)
    Default               = [bool](twGet $p 'Default' $false)
  }
  $o.PSObject.TypeNames.Insert(0, 'Microsoft.Management.Infrastructure.CimInstance#root/cimv2/Win32_Printer')
  $o
}

function twPortObject($p) {
  $o = [pscustomobject][ordered]@{
    Name               = [string]$p.Name
    ComputerName       = $null
    Description        = [string](twGet $p 'Description' 'Standard TCP/IP Port')
    PortMonitor        = [string](twGet $p 'PortMonitor' 'TCPMON.DLL')
    PrinterHostAddress = [string](twGet $p 'PrinterHostAddress' '')
    PortNumber         = [uint32](twGet $p 'PortNumber' 9100)
    Protocol           = [uint32](twGet $p 'Protocol' 1)
    LprHostAddress     = [string](twGet $p 'LprHostAddress' '')
    LprQueueName       = [string](twGet $p 'LprQueueName' '')
    SNMPEnabled        = [bool](twGet $p 'SNMPEnabled' $false)
    SNMPCommunity      = [string](twGet $p 'SNMPCommunity' '')
  }
  $o.PSObject.TypeNames.Insert(0, 'Microsoft.Management.Infrastructure.CimInstance#ROOT/StandardCimv2/MSFT_PrinterPort')
  $o
}

function twJobObject($printer, $j) {
  $submitted = [datetime]::Parse([string](twGet $j 'SubmittedTime' '2026-01-01T00:00:00Z'),
    [System.Globalization.CultureInfo]::InvariantCulture, [System.Globalization.DateTimeStyles]::AdjustToUniversal -bor [System.Globalization.DateTimeStyles]::AssumeUniversal).ToLocalTime()
  $o = [pscustomobject][ordered]@{
    Id            = [uint32]$j.Id
    PrinterName   = [string]$printer.Name
    ComputerName  = $null
    DocumentName  = [string](twGet $j 'DocumentName' '')
    UserName      = [string](twGet $j 'UserName' '')
    JobStatus     = [JobStatus](twGet $j 'JobStatus' 'Normal')
    SubmittedTime = $submitted
    TotalPages    = [uint32](twGet $j 'TotalPages' 1)
    Size          = [uint32](twGet $j 'Size' 1024)
  }
  $o.PSObject.TypeNames.Insert(0, 'Microsoft.Management.Infrastructure.CimInstance#ROOT/StandardCimv2/MSFT_PrintJob')
  $o
}

# ---- printers -------------------------------------------------------------------

function Get-Printer {
  [CmdletBinding()]
  param(
    [Parameter(Position = 0, ValueFromPipelineByPropertyName = $true)][SupportsWildcards()][string[]]$Name,
    [string]$ComputerName,
    [switch]$Full
  )
  $s = twLoad
  if (twBroken $s $PSCmdlet 'Get-Printer') { return }
  $picked = if ($PSBoundParameters.ContainsKey('Name')) { twPick $s $PSCmdlet $Name } else { $s.printers }
  foreach ($p in $picked) { twPrinterObject $p }
}

function Add-Printer {
  [CmdletBinding(DefaultParameterSetName = 'Local')]
  param(
    [Parameter(Mandatory = $true, Position = 0, ParameterSetName = 'Local')]
    [Parameter(Mandatory = $true, Position = 0, ParameterSetName = 'Ipp')][string]$Name,
    [Parameter(Mandatory = $true, Position = 1, ParameterSetName = 'Local')][string]$DriverName,
    [Parameter(Mandatory = $true, Position = 2, ParameterSetName = 'Local')][string]$PortName,
    [Parameter(Mandatory = $true, ParameterSetName = 'Ipp')][string]$IppURL,
    [Parameter(Mandatory = $true, ParameterSetName = 'Connection')][string]$ConnectionName,
    [string]$Location,
    [string]$Comment,
    [string]$ShareName,
    [switch]$Shared,
    [string]$ComputerName
  )
  $s = twLoad
  if (twDenied $s $PSCmdlet 'Add-Printer' $Name) { return }
  if ($PSCmdlet.ParameterSetName -eq 'Connection') {
    twFail $PSCmdlet 'The printer connection could not be made.' 'HRESULT 0x80070709,Add-Printer' $ConnectionName
    return
  }
  if (twByName $s $Name) {
    twFail $PSCmdlet 'The specified printer already exists.' 'HRESULT 0x800701f6,Add-Printer' $Name 'ResourceExists'
    return
  }
  $p = [ordered]@{ Name = $Name; Type = 'Local'; Location = $Location; Comment = $Comment }
  if ($PSCmdlet.ParameterSetName -eq 'Ipp') {
    $p.DriverName = 'Microsoft IPP Class Driver'
    $p.PortName = $IppURL
    [void]$s.ports.Add([ordered]@{ Name = $IppURL; Description = 'Internet Port'; PortMonitor = 'IPP Port'; PrinterHostAddress = '' })
  } else {
    if (-not ($s.drivers | Where-Object { $_.Name -eq $DriverName })) {
      twFail $PSCmdlet 'The specified driver does not exist.' 'HRESULT 0x80070705,Add-Printer' $DriverName 'ObjectNotFound'
      return
    }
    if (-not ($s.ports | Where-Object { $_.Name -eq $PortName })) {
      twFail $PSCmdlet 'The specified port does not exist.' 'HRESULT 0x80070704,Add-Printer' $PortName 'ObjectNotFound'
      return
    }
    $p.DriverName = $DriverName
    $p.PortName = $PortName
  }
  [void]$s.printers.Add($p)
  twLog $s 'Add-Printer' $Name ([ordered]@{ DriverName = $p.DriverName; PortName = $p.PortName })
  twSave $s
}

function Set-Printer {
  [CmdletBinding(DefaultParameterSetName = 'Name')]
  param(
    [Parameter(Mandatory = $true, Position = 0, ParameterSetName = 'Name')][SupportsWildcards()][string[]]$Name,
    [Parameter(Mandatory = $true, ValueFromPipeline = $true, ParameterSetName = 'InputObject')][psobject[]]$InputObject,
    [string]$DriverName,
    [string]$PortName,
    [string]$Location,
    [string]$Comment,
    [string]$ShareName,
    [bool]$Shared,
    [string]$ComputerName,
    [switch]$PassThru
  )
  process {
    $s = twLoad
    $picked = if ($PSCmdlet.ParameterSetName -eq 'Name') { twPick $s $PSCmdlet $Name } else { twFromObjects $s $InputObject }
    foreach ($p in $picked) {
      if (twDenied $s $PSCmdlet 'Set-Printer' $p.Name) { continue }
      if ($PSBoundParameters.ContainsKey('DriverName') -and -not ($s.drivers | Where-Object { $_.Name -eq $DriverName })) {
        twFail $PSCmdlet 'The specified driver does not exist.' 'HRESULT 0x80070705,Set-Printer' $DriverName 'ObjectNotFound'
        continue
      }
      if ($PSBoundParameters.ContainsKey('PortName') -and -not ($s.ports | Where-Object { $_.Name -eq $PortName })) {
        twFail $PSCmdlet 'The specified port does not exist.' 'HRESULT 0x80070704,Set-Printer' $PortName 'ObjectNotFound'
        continue
      }
      $with = [ordered]@{}
      foreach ($k in 'DriverName', 'PortName', 'Location', 'Comment', 'ShareName', 'Shared') {
        if ($PSBoundParameters.ContainsKey($k)) { $p[$k] = $PSBoundParameters[$k]; $with[$k] = $PSBoundParameters[$k] }
      }
      twLog $s 'Set-Printer' $p.Name $with
      if ($PassThru) { twPrinterObject $p }
    }
    twSave $s
  }
}

function Remove-Printer {
  [CmdletBinding(DefaultParameterSetName = 'Name')]
  param(
    [Parameter(Mandatory = $true, Position = 0, ParameterSetName = 'Name')][SupportsWildcards()][string[]]$Name,
    [Parameter(Mandatory = $true, ValueFromPipeline = $true, ParameterSetName = 'InputObject')][psobject[]]$InputObject,
    [string]$ComputerName
  )
  process {
    $s = twLoad
    $picked = if ($PSCmdlet.ParameterSetName -eq 'Name') { twPick $s $PSCmdlet $Name } else { twFromObjects $s $InputObject }
    foreach ($p in @($picked)) {
      if (twDenied $s $PSCmdlet 'Remove-Printer' $p.Name) { continue }
      $s.printers.Remove($p)
      twLog $s 'Remove-Printer' $p.Name
    }
    twSave $s
  }
}

# ---- jobs ----------------------------------------------------------------------

function Get-PrintJob {
  [CmdletBinding(DefaultParameterSetName = 'PrinterName')]
  param(
    [Parameter(Mandatory = $true, Position = 0, ParameterSetName = 'PrinterName')][SupportsWildcards()][string]$PrinterName,
    [Parameter(Mandatory = $true, Position = 0, ValueFromPipeline = $true, ParameterSetName = 'PrinterObject')][psobject]$PrinterObject,
    [uint32]$ID,
    [string]$ComputerName
  )
  process {
    $s = twLoad
    if (twBroken $s $PSCmdlet 'Get-PrintJob') { return }
    $picked = if ($PSCmdlet.ParameterSetName -eq 'PrinterName') { twPick $s $PSCmdlet $PrinterName 'PrinterName' } else { twFromObjects $s @($PrinterObject) }
    foreach ($p in $picked) {
      foreach ($j in @(twGet $p 'Jobs' @())) {
        if ($PSBoundParameters.ContainsKey('ID') -and [uint32]$j.Id -ne $ID) { continue }
        twJobObject $p $j
      }
    }
  }
}

function Remove-PrintJob {
  [CmdletBinding(DefaultParameterSetName = 'PrinterName')]
  param(
    [Parameter(Mandatory = $true, Position = 0, ParameterSetName = 'PrinterName')][SupportsWildcards()][string]$PrinterName,
    [Parameter(Mandatory = $true, Position = 0, ParameterSetName = 'PrinterObject')][psobject]$PrinterObject,
    [Parameter(Mandatory = $true, Position = 1, ParameterSetName = 'PrinterName')]
    [Parameter(Mandatory = $true, Position = 1, ParameterSetName = 'PrinterObject')][uint32]$ID,
    [Parameter(Mandatory = $true, ValueFromPipeline = $true, ParameterSetName = 'InputObject')][psobject[]]$InputObject,
    [string]$ComputerName
  )
  process {
    $s = twLoad
    $targets = [System.Collections.ArrayList]::new()
    switch ($PSCmdlet.ParameterSetName) {
      'InputObject' { foreach ($o in $InputObject) { [void]$targets.Add(@((twByName $s $o.PrinterName), [uint32]$o.Id)) } }
      'PrinterObject' { [void]$targets.Add(@((twByName $s $PrinterObject.Name), $ID)) }
      default { foreach ($p in (twPick $s $PSCmdlet $PrinterName 'PrinterName')) { [void]$targets.Add(@($p, $ID)) } }
    }
    foreach ($t in $targets) {
      $p, $id = $t
      if (-not $p) { continue }
      $job = @(twGet $p 'Jobs' @()) | Where-Object { [uint32]$_.Id -eq $id } | Select-Object -First 1
      if (-not $job) {
        twFail $PSCmdlet 'The specified job was not found.' 'HRESULT 0x80070057,Remove-PrintJob' $id 'ObjectNotFound'
        continue
      }
      if (twDenied $s $PSCmdlet 'Remove-PrintJob' $id) { continue }
      twLog $s 'Remove-PrintJob' $p.Name ([ordered]@{ ID = $id })
      if (twGet $job 'Sticky') { continue }
      $p.Jobs.Remove($job)
    }
    twSave $s
  }
}

# ---- ports and drivers -----------------------------------------------------------

function Get-PrinterPort {
  [CmdletBinding()]
  param(
    [Parameter(Position = 0)][SupportsWildcards()][string[]]$Name,
    [string]$ComputerName
  )
  $s = twLoad
  if (twBroken $s $PSCmdlet 'Get-PrinterPort') { return }
  if (-not $PSBoundParameters.ContainsKey('Name')) { foreach ($p in $s.ports) { twPortObject $p }; return }
  foreach ($n in $Name) {
    $hit = @($s.ports | Where-Object { twLike $_.Name $n })
    if ($hit.Count -eq 0 -and -not (twHasWildcard $n)) { twNotFound $PSCmdlet 'MSFT_PrinterPort' 'Name' $n }
    foreach ($p in $hit) { twPortObject $p }
  }
}

function Add-PrinterPort {
  [CmdletBinding(DefaultParameterSetName = 'Tcp')]
  param(
    [Parameter(Mandatory = $true, Position = 0)][string]$Name,
    [Parameter(Mandatory = $true, Position = 1, ParameterSetName = 'Tcp')][string]$PrinterHostAddress,
    [Parameter(ParameterSetName = 'Tcp')][uint32]$PortNumber = 9100,
    [Parameter(ParameterSetName = 'Tcp')][uint32]$SNMP,
    [Parameter(ParameterSetName = 'Tcp')][string]$SNMPCommunity,
    [Parameter(Mandatory = $true, ParameterSetName = 'Lpr')][string]$LprHostAddress,
    [Parameter(Mandatory = $true, ParameterSetName = 'Lpr')][string]$LprQueueName,
    [Parameter(ParameterSetName = 'Lpr')][switch]$LprByteCounting,
    [string]$ComputerName
  )
  $s = twLoad
  if (twDenied $s $PSCmdlet 'Add-PrinterPort' $Name) { return }
  if ($s.ports | Where-Object { $_.Name -eq $Name }) {
    twFail $PSCmdlet 'The specified port already exists.' 'HRESULT 0x800700b7,Add-PrinterPort' $Name 'ResourceExists'
    return
  }
  $port = [ordered]@{ Name = $Name; Description = 'Standard TCP/IP Port'; PortMonitor = 'TCPMON.DLL' }
  if ($PSCmdlet.ParameterSetName -eq 'Lpr') {
    $port.Protocol = 2; $port.LprHostAddress = $LprHostAddress; $port.LprQueueName = $LprQueueName; $port.PortNumber = 515
  } else {
    $port.Protocol = 1; $port.PrinterHostAddress = $PrinterHostAddress; $port.PortNumber = $PortNumber
  }
  [void]$s.ports.Add($port)
  $with = [ordered]@{}
  foreach ($k in 'PrinterHostAddress', 'PortNumber', 'LprHostAddress', 'LprQueueName') { if ($port.Contains($k)) { $with[$k] = $port[$k] } }
  twLog $s 'Add-PrinterPort' $Name $with
  twSave $s
}

function Get-PrinterDriver {
  [CmdletBinding()]
  param(
    [Parameter(Position = 0)][SupportsWildcards()][string[]]$Name,
    [string]$PrinterEnvironment,
    [string]$ComputerName
  )
  $s = twLoad
  if (twBroken $s $PSCmdlet 'Get-PrinterDriver') { return }
  foreach ($d in $s.drivers) {
    if ($PSBoundParameters.ContainsKey('Name') -and -not ($Name | Where-Object { twLike $d.Name $_ })) { continue }
    $o = [pscustomobject][ordered]@{
      Name               = [string]$d.Name
      PrinterEnvironment = 'Windows x64'
      Manufacturer       = [string](twGet $d 'Manufacturer' '')
      DriverVersion      = [uint64](twGet $d 'DriverVersion' 0)
      InfPath            = [string](twGet $d 'InfPath' '')
    }
    $o.PSObject.TypeNames.Insert(0, 'Microsoft.Management.Infrastructure.CimInstance#ROOT/StandardCimv2/MSFT_PrinterDriver')
    $o
  }
}

function Add-PrinterDriver {
  [CmdletBinding()]
  param(
    [Parameter(Mandatory = $true, Position = 0)][string]$Name,
    [Parameter(Position = 1)][string]$InfPath,
    [string]$PrinterEnvironment,
    [string]$ComputerName
  )
  $s = twLoad
  if (twDenied $s $PSCmdlet 'Add-PrinterDriver' $Name) { return }
  if ($s.Contains('driver_store') -and $null -ne $s.driver_store -and -not (@($s.driver_store) -contains $Name)) {
    twFail $PSCmdlet 'The specified driver does not exist in the driver store.' 'HRESULT 0x80070705,Add-PrinterDriver' $Name 'ObjectNotFound'
    return
  }
  if (-not ($s.drivers | Where-Object { $_.Name -eq $Name })) {
    [void]$s.drivers.Add([ordered]@{ Name = $Name; DriverVersion = 0 })
  }
  twLog $s 'Add-PrinterDriver' $Name
  twSave $s
}

# ---- configuration and properties ------------------------------------------------

function twConfigObject($p) {
  $c = twGet $p 'Config' @{}
  $o = [pscustomobject][ordered]@{
    PrinterName   = [string]$p.Name
    ComputerName  = $null
    Collate       = [bool](twGet $c 'Collate' $true)
    Color         = [bool](twGet $c 'Color' $true)
    DuplexingMode = [DuplexingModeEnum](twGet $c 'DuplexingMode' 'OneSided')
    PaperSize     = [PaperSizeEnum](twGet $c 'PaperSize' 'A4')
  }
  $o.PSObject.TypeNames.Insert(0, 'Microsoft.Management.Infrastructure.CimInstance#ROOT/StandardCimv2/MSFT_PrinterConfiguration')
  $o
}

function Get-PrintConfiguration {
  [CmdletBinding(DefaultParameterSetName = 'PrinterName')]
  param(
    [Parameter(Mandatory = $true, Position = 0, ParameterSetName = 'PrinterName')][SupportsWildcards()][string]$PrinterName,
    [Parameter(Mandatory = $true, Position = 0, ValueFromPipeline = $true, ParameterSetName = 'PrinterObject')][psobject]$PrinterObject,
    [string]$ComputerName
  )
  process {
    $s = twLoad
    if (twBroken $s $PSCmdlet 'Get-PrintConfiguration') { return }
    $picked = if ($PSCmdlet.ParameterSetName -eq 'PrinterName') { twPick $s $PSCmdlet $PrinterName 'PrinterName' } else { twFromObjects $s @($PrinterObject) }
    foreach ($p in $picked) { twConfigObject $p }
  }
}

function Set-PrintConfiguration {
  [CmdletBinding(DefaultParameterSetName = 'PrinterName')]
  param(
    [Parameter(Mandatory = $true, Position = 0, ParameterSetName = 'PrinterName')][SupportsWildcards()][string]$PrinterName,
    [Parameter(Mandatory = $true, Position = 0, ParameterSetName = 'PrinterObject')][psobject]$PrinterObject,
    [Parameter(Mandatory = $true, ValueFromPipeline = $true, ParameterSetName = 'InputObject')][psobject[]]$InputObject,
    [bool]$Collate,
    [bool]$Color,
    [DuplexingModeEnum]$DuplexingMode,
    [PaperSizeEnum]$PaperSize,
    [string]$PrintTicketXml,
    [string]$ComputerName
  )
  process {
    $s = twLoad
    $picked = switch ($PSCmdlet.ParameterSetName) {
      'PrinterName' { twPick $s $PSCmdlet $PrinterName 'PrinterName' }
      'PrinterObject' { twFromObjects $s @($PrinterObject) }
      default { twFromObjects $s @($InputObject | ForEach-Object { $_.PrinterName }) }
    }
    foreach ($p in $picked) {
      if (twDenied $s $PSCmdlet 'Set-PrintConfiguration' $p.Name) { continue }
      if (-not $p.Contains('Config') -or $null -eq $p.Config) { $p.Config = [ordered]@{} }
      $with = [ordered]@{}
      foreach ($k in 'Collate', 'Color') {
        if ($PSBoundParameters.ContainsKey($k)) { $p.Config[$k] = $PSBoundParameters[$k]; $with[$k] = $PSBoundParameters[$k] }
      }
      foreach ($k in 'DuplexingMode', 'PaperSize') {
        if ($PSBoundParameters.ContainsKey($k)) { $p.Config[$k] = [string]$PSBoundParameters[$k]; $with[$k] = [string]$PSBoundParameters[$k] }
      }
      twLog $s 'Set-PrintConfiguration' $p.Name $with
    }
    twSave $s
  }
}

function Get-PrinterProperty {
  [CmdletBinding()]
  param(
    [Parameter(Mandatory = $true, Position = 0)][string]$PrinterName,
    [Parameter(Position = 1)][string[]]$PropertyName,
    [string]$ComputerName
  )
  $s = twLoad
  $p = twByName $s $PrinterName
  if (-not $p) { twNotFound $PSCmdlet 'MSFT_Printer' 'PrinterName' $PrinterName; return }
  foreach ($prop in @(twGet $p 'Properties' @())) {
    if ($PropertyName -and -not ($PropertyName -contains $prop.PropertyName)) { continue }
    [pscustomobject][ordered]@{
      ComputerName = $null
      PrinterName  = [string]$p.Name
      PropertyName = [string]$prop.PropertyName
      Type         = 'String'
      Value        = [string]$prop.Value
    }
  }
}

function Set-PrinterProperty {
  [CmdletBinding(DefaultParameterSetName = 'PrinterName')]
  param(
    [Parameter(Mandatory = $true, Position = 0, ParameterSetName = 'PrinterName')][string]$PrinterName,
    [Parameter(Mandatory = $true, Position = 0, ParameterSetName = 'PrinterObject')][psobject]$PrinterObject,
    [Parameter(Mandatory = $true, Position = 1)][string]$PropertyName,
    [Parameter(Mandatory = $true, Position = 2)][string]$Value,
    [string]$ComputerName
  )
  $s = twLoad
  # No wildcards here: the name is the printer's own.
  if ($PSCmdlet.ParameterSetName -eq 'PrinterObject') { $PrinterName = $PrinterObject.Name }
  $p = twByName $s $PrinterName
  if (-not $p) { twNotFound $PSCmdlet 'MSFT_Printer' 'PrinterName' $PrinterName; return }
  if (twDenied $s $PSCmdlet 'Set-PrinterProperty' $PrinterName) { return }
  $prop = @(twGet $p 'Properties' @()) | Where-Object { $_.PropertyName -eq $PropertyName } | Select-Object -First 1
  if (-not $prop) {
    twFail $PSCmdlet 'The specified property is not supported by the printer.' 'HRESULT 0x80070032,Set-PrinterProperty' $PropertyName
    return
  }
  $prop.Value = $Value
  twLog $s 'Set-PrinterProperty' $p.Name ([ordered]@{ PropertyName = $PropertyName; Value = $Value })
  twSave $s
}

# ---- CIM ---------------------------------------------------------------------------

function Get-CimInstance {
  [CmdletBinding()]
  param(
    [Parameter(Mandatory = $true, Position = 0)][string]$ClassName,
    [string]$Namespace,
    [string]$Filter,
    [string]$ComputerName
  )
  if ($ClassName -ne 'Win32_Printer') {
    twFail $PSCmdlet 'Invalid class ' 'HRESULT 0x80041010,Microsoft.Management.Infrastructure.CimCmdlets.GetCimInstanceCommand' $ClassName 'MetadataError'
    return
  }
  $s = twLoad
  if (twBroken $s $PSCmdlet 'Get-CimInstance') { return }
  foreach ($p in $s.printers) { twWin32Printer $p }
}

function Set-CimInstance {
  [CmdletBinding()]
  param(
    [Parameter(Mandatory = $true, Position = 0, ValueFromPipeline = $true)][psobject]$InputObject,
    [System.Collections.IDictionary]$Property,
    [switch]$PassThru
  )
  process {
    $s = twLoad
    $p = twByName $s $InputObject.Name
    if (-not $p) { twFail $PSCmdlet 'Not found ' 'HRESULT 0x80041002,Microsoft.Management.Infrastructure.CimCmdlets.SetCimInstanceCommand' $InputObject.Name 'ObjectNotFound'; return }
    if (twDenied $s $PSCmdlet 'Set-CimInstance' $p.Name) { return }
    $with = [ordered]@{}
    foreach ($k in $Property.Keys) { $p[$k] = $Property[$k]; $with[$k] = $Property[$k] }
    twLog $s 'Set-CimInstance' $p.Name $with
    twSave $s
    if ($PassThru) { twWin32Printer $p }
  }
}

function Invoke-CimMethod {
  [CmdletBinding()]
  param(
    [Parameter(Mandatory = $true, ValueFromPipeline = $true)][psobject]$InputObject,
    [Parameter(Mandatory = $true, Position = 0)][string]$MethodName,
    [Parameter(Position = 1)][System.Collections.IDictionary]$Arguments
  )
  process {
    $s = twLoad
    $p = twByName $s $InputObject.Name
    if (-not $p) { twFail $PSCmdlet 'Not found ' 'HRESULT 0x80041002,Microsoft.Management.Infrastructure.CimCmdlets.InvokeCimMethodCommand' $InputObject.Name 'ObjectNotFound'; return }
    if (twDenied $s $PSCmdlet 'Invoke-CimMethod' $p.Name) { return }
    switch ($MethodName) {
      'Resume' { $p.ExtendedPrinterStatus = 2 }
      'Pause' { $p.ExtendedPrinterStatus = 8 }
      default { twFail $PSCmdlet 'Method not found' 'HRESULT 0x80041055,Microsoft.Management.Infrastructure.CimCmdlets.InvokeCimMethodCommand' $MethodName; return }
    }
    twLog $s 'Invoke-CimMethod' $p.Name ([ordered]@{ MethodName = $MethodName })
    twSave $s
    [pscustomobject]@{ ReturnValue = [uint32]0 }
  }
}

# ---- Plug and Play -------------------------------------------------------------------

function Get-PnpDevice {
  [CmdletBinding()]
  param(
    [Parameter(Position = 0)][string[]]$InstanceId,
    [string[]]$Class,
    [switch]$PresentOnly
  )
  $s = twLoad
  if (twBroken $s $PSCmdlet 'Get-PnpDevice') { return }
  foreach ($d in $s.pnp) {
    if ($InstanceId -and -not ($InstanceId | Where-Object { twLike $d.InstanceId $_ })) { continue }
    [pscustomobject][ordered]@{
      InstanceId   = [string]$d.InstanceId
      FriendlyName = [string](twGet $d 'FriendlyName' '')
      Class        = [string](twGet $d 'Class' 'PrintQueue')
      Status       = 'OK'
      Present      = $true
    }
  }
}

function Get-PnpDeviceProperty {
  [CmdletBinding()]
  param(
    [Parameter(Position = 0)][string[]]$KeyName,
    [Parameter(Mandatory = $true)][string[]]$InstanceId
  )
  $s = twLoad
  foreach ($id in $InstanceId) {
    $d = $s.pnp | Where-Object { $_.InstanceId -eq $id } | Select-Object -First 1
    if (-not $d) {
      twFail $PSCmdlet "The device $id was not found." 'NotFound,Get-PnpDeviceProperty' $id 'ObjectNotFound'
      continue
    }
    $props = twGet $d 'Properties' @{}
    foreach ($k in $KeyName) {
      if (-not $props.Contains($k)) { continue }
      $v = $props[$k]
      $data = if ($v -is [System.Collections.IList]) { [string[]]@($v) } else { $v }
      [pscustomobject][ordered]@{ InstanceId = $id; KeyName = $k; Type = 'String'; Data = $data }
    }
  }
}

# ---- services ---------------------------------------------------------------------------

function twServiceObject($v) {
  $o = [pscustomobject][ordered]@{
    Status      = [System.ServiceProcess.ServiceControllerStatus](twGet $v 'Status' 'Running')
    Name        = [string]$v.Name
    DisplayName = [string](twGet $v 'DisplayName' $v.Name)
    StartType   = [string](twGet $v 'StartType' 'Automatic')
  }
  $o.PSObject.TypeNames.Insert(0, 'System.ServiceProcess.ServiceController')
  $o
}

function twServices($s, $cmdlet, [string[]]$names) {
  foreach ($n in $names) {
    $hit = @($s.services | Where-Object { twLike $_.Name $n })
    if ($hit.Count -eq 0 -and -not (twHasWildcard $n)) {
      twFail $cmdlet "Cannot find any service with service name '$n'." 'NoServiceFoundForGivenName,Microsoft.PowerShell.Commands.GetServiceCommand' $n 'ObjectNotFound'
    }
    $hit
  }
}

function Get-Service {
  [CmdletBinding()]
  param([Parameter(Position = 0, ValueFromPipelineByPropertyName = $true)][SupportsWildcards()][string[]]$Name)
  $s = twLoad
  if (twBroken $s $PSCmdlet 'Get-Service') { return }
  $picked = if ($PSBoundParameters.ContainsKey('Name')) { twServices $s $PSCmdlet $Name } else { $s.services }
  foreach ($v in $picked) { twServiceObject $v }
}

function twServiceChange($cmdlet, [string]$verb, [string[]]$Name) {
  $s = twLoad
  foreach ($v in @(twServices $s $cmdlet $Name)) {
    if (twDenied $s $cmdlet $verb $v.Name) { continue }
    $v.Status = 'Running'
    if ($verb -eq 'Restart-Service' -and $v.Name -eq 'Spooler') {
      # A restarted spooler lets go of the jobs it was stuck on.
      foreach ($p in $s.printers) {
        foreach ($j in @(twGet $p 'Jobs' @())) { if ((twGet $j 'Sticky') -eq 'restart') { $p.Jobs.Remove($j) } }
      }
    }
    twLog $s $verb $v.Name
  }
  twSave $s
}

function Restart-Service {
  [CmdletBinding()]
  param([Parameter(Mandatory = $true, Position = 0)][string[]]$Name, [switch]$Force)
  twServiceChange $PSCmdlet 'Restart-Service' $Name
}

function Start-Service {
  [CmdletBinding()]
  param([Parameter(Mandatory = $true, Position = 0)][string[]]$Name)
  twServiceChange $PSCmdlet 'Start-Service' $Name
}

# ---- the event log -------------------------------------------------------------------------

function Get-WinEvent {
  [CmdletBinding()]
  param(
    [Parameter(Mandatory = $true, Position = 0)][string[]]$LogName,
    [long]$MaxEvents = -1,
    [string]$FilterXPath,
    [switch]$Oldest
  )
  $s = twLoad
  if (twBroken $s $PSCmdlet 'Get-WinEvent') { return }
  $all = [System.Collections.ArrayList]::new()
  foreach ($log in $LogName) {
    if (-not $s.events.Contains($log)) {
      twFail $PSCmdlet "There is not an event log on the localhost computer that matches `"$log`"." 'NoMatchingLogsFound,Microsoft.PowerShell.Commands.GetWinEventCommand' $log 'ObjectNotFound'
      return
    }
    foreach ($e in $s.events[$log]) { [void]$all.Add($e) }
  }
  # The XPath the agent asks with: an event id and records after a number.
  $id = $null; $after = $null
  if ($FilterXPath) {
    if ($FilterXPath -match 'EventID\s*=\s*(\d+)') { $id = [int]$Matches[1] }
    if ($FilterXPath -match 'EventRecordID\s*>\s*(\d+)') { $after = [long]$Matches[1] }
  }
  $picked = @($all | Where-Object { ($null -eq $id -or [int]$_.Id -eq $id) -and ($null -eq $after -or [long]$_.RecordId -gt $after) } |
      Sort-Object -Property { [long]$_.RecordId } -Descending:(-not $Oldest))
  if ($MaxEvents -ge 0) { $picked = @($picked | Select-Object -First $MaxEvents) }
  if ($picked.Count -eq 0) {
    twFail $PSCmdlet 'No events were found that match the specified selection criteria.' 'NoMatchingEventsFound,Microsoft.PowerShell.Commands.GetWinEventCommand' $null 'ObjectNotFound'
    return
  }
  foreach ($e in $picked) {
    [pscustomobject][ordered]@{
      Id          = [int]$e.Id
      RecordId    = [long]$e.RecordId
      LogName     = [string]$LogName[0]
      TimeCreated = [datetime]::Parse([string]$e.TimeCreated, [System.Globalization.CultureInfo]::InvariantCulture,
        [System.Globalization.DateTimeStyles]::AdjustToUniversal -bor [System.Globalization.DateTimeStyles]::AssumeUniversal).ToLocalTime()
      Properties  = [System.Collections.Generic.List[object]]@(foreach ($v in $e.Properties) { [pscustomobject]@{ Value = $v } })
    }
  }
}

# ---- the network ------------------------------------------------------------------------

function Get-NetNeighbor {
  [CmdletBinding()]
  param(
    [Parameter(Position = 0)][SupportsWildcards()][string[]]$IPAddress,
    [string[]]$InterfaceAlias,
    [string[]]$State
  )
  $s = twLoad
  if (twBroken $s $PSCmdlet 'Get-NetNeighbor') { return }
  $names = if ($PSBoundParameters.ContainsKey('IPAddress')) { $IPAddress } else { @('*') }
  foreach ($n in $names) {
    $hit = @($s.neighbors | Where-Object { twLike $_.IPAddress $n })
    if ($hit.Count -eq 0 -and -not (twHasWildcard $n)) { twNotFound $PSCmdlet 'MSFT_NetNeighbor' 'IPAddress' $n }
    foreach ($e in $hit) {
      $o = [pscustomobject][ordered]@{
        ifIndex          = [uint32](twGet $e 'InterfaceIndex' 12)
        IPAddress        = [string]$e.IPAddress
        InterfaceAlias   = [string](twGet $e 'InterfaceAlias' 'Ethernet')
        LinkLayerAddress = [string](twGet $e 'LinkLayerAddress' '')
        State            = [NeighborState](twGet $e 'State' 'Reachable')
      }
      $o.PSObject.TypeNames.Insert(0, 'Microsoft.Management.Infrastructure.CimInstance#ROOT/StandardCimv2/MSFT_NetNeighbor')
      $o
    }
  }
}

# ---- the registry ------------------------------------------------------------------------
# Only the registry drives are answered from the state; every other path goes
# to PowerShell's own cmdlets.

function twRegistryPath([string]$path) {
  $path -match '^(HKLM|HKCU|HKCR|HKU|Registry)::?\\?' -or $path -match '^HK(LM|CU):'
}

function twRegistryKey($s, [string]$path) {
  $want = $path.TrimEnd('\')
  foreach ($k in $s.registry.Keys) { if ($k.TrimEnd('\') -eq $want) { return $k } }
  $null
}

function Join-Path {
  [CmdletBinding()]
  param(
    [Parameter(Mandatory = $true, Position = 0, ValueFromPipeline = $true)][string[]]$Path,
    [Parameter(Mandatory = $true, Position = 1)][AllowEmptyString()][string]$ChildPath,
    [Parameter(Position = 2, ValueFromRemainingArguments = $true)][string[]]$AdditionalChildPath,
    [switch]$Resolve
  )
  process {
    foreach ($p in $Path) {
      if (twRegistryPath $p) {
        $out = $p.TrimEnd('\') + '\' + $ChildPath.TrimStart('\')
        foreach ($c in @($AdditionalChildPath)) { if ($c) { $out = $out.TrimEnd('\') + '\' + $c.TrimStart('\') } }
        $out
      } else {
        Microsoft.PowerShell.Management\Join-Path @PSBoundParameters
      }
    }
  }
}

# -PathType is a name, not the cmdlet's enum: that type is found only once
# the Management module's assembly is loaded, which at a script's first line
# depends on what pwsh's start-up profile happens to preload in the
# background, and a parameter type not found fails every call of the
# function for the rest of the run.
function Test-Path {
  [CmdletBinding(DefaultParameterSetName = 'Path')]
  param(
    [Parameter(Mandatory = $true, Position = 0, ParameterSetName = 'Path', ValueFromPipeline = $true)][string[]]$Path,
    [Parameter(Mandatory = $true, ParameterSetName = 'LiteralPath')][Alias('PSPath', 'LP')][string[]]$LiteralPath,
    [ValidateSet('Any', 'Container', 'Leaf')][string]$PathType = 'Any',
    [switch]$IsValid
  )
  process {
    $paths = if ($PSCmdlet.ParameterSetName -eq 'Path') { $Path } else { $LiteralPath }
    foreach ($p in $paths) {
      if (twRegistryPath $p) { $null -ne (twRegistryKey (twLoad) $p) }
      else { Microsoft.PowerShell.Management\Test-Path @PSBoundParameters; return }
    }
  }
}

function Get-ItemProperty {
  [CmdletBinding(DefaultParameterSetName = 'Path')]
  param(
    [Parameter(Mandatory = $true, Position = 0, ParameterSetName = 'Path')][string[]]$Path,
    [Parameter(Mandatory = $true, ParameterSetName = 'LiteralPath')][Alias('PSPath', 'LP')][string[]]$LiteralPath,
    [Parameter(Position = 1)][string[]]$Name
  )
  $paths = if ($PSCmdlet.ParameterSetName -eq 'Path') { $Path } else { $LiteralPath }
  foreach ($p in $paths) {
    if (-not (twRegistryPath $p)) { Microsoft.PowerShell.Management\Get-ItemProperty @PSBoundParameters; return }
    $s = twLoad
    $key = twRegistryKey $s $p
    if ($null -eq $key) {
      $ex = [System.Management.Automation.ItemNotFoundException]::new("Cannot find path '$p' because it does not exist.")
      $PSCmdlet.WriteError([System.Management.Automation.ErrorRecord]::new($ex, 'PathNotFound,Microsoft.PowerShell.Commands.GetItemPropertyCommand', 'ObjectNotFound', $p))
      continue
    }
    $o = [ordered]@{}
    foreach ($v in $s.registry[$key].Keys) {
      if ($Name -and -not ($Name -contains $v)) { continue }
      $o[$v] = $s.registry[$key][$v]
    }
    $o.PSPath = "Microsoft.PowerShell.Core\Registry::$key"
    $o.PSParentPath = "Microsoft.PowerShell.Core\Registry::" + $key.Substring(0, $key.LastIndexOf('\'))
    $o.PSChildName = $key.Substring($key.LastIndexOf('\') + 1)
    $o.PSDrive = $key.Substring(0, $key.IndexOf(':'))
    $o.PSProvider = 'Microsoft.PowerShell.Core\Registry'
    [pscustomobject]$o
  }
}

# ---- programs, COM and .NET objects of Windows --------------------------------------------

# A Windows command line split as the C runtime splits it.
function twSplitCommandLine([string]$line) {
  $argv = [System.Collections.Generic.List[string]]::new()
  $i = 0
  while ($i -lt $line.Length) {
    while ($i -lt $line.Length -and ($line[$i] -eq ' ' -or $line[$i] -eq "`t")) { $i++ }
    if ($i -ge $line.Length) { break }
    $cur = [System.Text.StringBuilder]::new()
    $quoted = $false
    while ($i -lt $line.Length) {
      $c = $line[$i]
      if (-not $quoted -and ($c -eq ' ' -or $c -eq "`t")) { break }
      if ($c -eq '\') {
        $n = 0
        while ($i -lt $line.Length -and $line[$i] -eq '\') { $n++; $i++ }
        if ($i -lt $line.Length -and $line[$i] -eq '"') {
          [void]$cur.Append('\', [int][math]::Floor($n / 2))
          if ($n % 2 -eq 1) { [void]$cur.Append('"'); $i++ }
        } else {
          [void]$cur.Append('\', $n)
        }
        continue
      }
      if ($c -eq '"') {
        if ($quoted -and $i + 1 -lt $line.Length -and $line[$i + 1] -eq '"') { [void]$cur.Append('"'); $i += 2; continue }
        $quoted = -not $quoted; $i++; continue
      }
      [void]$cur.Append($c); $i++
    }
    $argv.Add($cur.ToString())
  }
  , $argv
}

function Start-Process {
  [CmdletBinding()]
  param(
    [Parameter(Mandatory = $true, Position = 0)][string]$FilePath,
    [Parameter(Position = 1)][string[]]$ArgumentList,
    [string]$Verb,
    [string]$WindowStyle,
    [string]$WorkingDirectory,
    [switch]$Wait,
    [switch]$PassThru,
    [switch]$NoNewWindow
  )
  $s = twLoad
  if (twBroken $s $PSCmdlet 'Start-Process') { return }
  # A program's -FilePath is found by PowerShell's own command lookup, as the
  # real cmdlet finds it: a path with wildcards names the file the pattern
  # finds, and one it finds nothing for (or more than one) is taken as
  # written. Only a path of this computer's own files can be found (one
  # written for Windows is not there).
  if ([System.IO.Path]::IsPathRooted($FilePath) -and $FilePath -match '\.(exe|com|bat|cmd)$' -and (twHasWildcard $FilePath)) {
    $found = @(Microsoft.PowerShell.Core\Get-Command -Name $FilePath -CommandType Application -ErrorAction Ignore)
    if ($found.Count -eq 1) { $FilePath = $found[0].Definition }
  }
  # PowerShell joins the list with blanks, as Windows gets it.
  $line = ($ArgumentList -join ' ')
  [void]$s.processes.Add([ordered]@{ FilePath = $FilePath; ArgumentList = @($ArgumentList); Verb = $Verb; CommandLine = $line
      Argv = (twSplitCommandLine $line).ToArray() })
  twSave $s
  if ($Verb -eq 'RunAs' -and (twGet $s 'elevation' 'accept') -eq 'cancel') {
    $ex = [System.InvalidOperationException]::new('This command cannot be run due to the error: The operation was canceled by the user.')
    $PSCmdlet.ThrowTerminatingError([System.Management.Automation.ErrorRecord]::new($ex, 'InvalidOperationException,Microsoft.PowerShell.Commands.StartProcessCommand', 'InvalidOperation', $FilePath))
  }
  $code = 0
  $leaf = ($FilePath -split '[\\/]')[-1]
  if ($Verb -eq 'RunAs' -and (twGet $s 'elevation' 'accept') -eq 'noop') {
  } elseif ($leaf -eq 'powershell.exe') {
    # An elevated PowerShell: its own command line read back as Windows
    # reads it, and the command run in a PowerShell of its own.
    $argv = twSplitCommandLine $line
    $at = $argv.IndexOf('-Command')
    if ($at -ge 0 -and $at + 1 -lt $argv.Count) {
      $inner = $argv[$at + 1]
      if ($Verb -eq 'RunAs') { $env:TARNEL_WINDOWS_ELEVATED = '1' }
      & $env:TARNEL_PWSH_LAUNCHER '-NoProfile' '-NonInteractive' '-ExecutionPolicy' 'Bypass' '-Command' $inner | Out-Null
      $code = $LASTEXITCODE
    }
  } elseif ($s.exit_codes.Contains($leaf)) {
    $code = [int]$s.exit_codes[$leaf]
  }
  if ($PassThru) { [pscustomobject]@{ Id = 4242; ExitCode = $code; HasExited = $true } }
}

# The program of a file opened as Explorer opens it: an .exe runs.
function Invoke-Item {
  [CmdletBinding(DefaultParameterSetName = 'Path')]
  param(
    [Parameter(Mandatory = $true, Position = 0, ParameterSetName = 'Path')][SupportsWildcards()][string[]]$Path,
    [Parameter(Mandatory = $true, ParameterSetName = 'LiteralPath')][Alias('PSPath', 'LP')][string[]]$LiteralPath
  )
  $files = [System.Collections.Generic.List[string]]::new()
  if ($PSCmdlet.ParameterSetName -eq 'Path') {
    foreach ($p in $Path) { foreach ($r in @(Microsoft.PowerShell.Management\Resolve-Path -Path $p)) { $files.Add($r.ProviderPath) } }
  } else {
    foreach ($p in $LiteralPath) {
      if (-not [System.IO.File]::Exists($p) -and -not [System.IO.Directory]::Exists($p)) {
        $ex = [System.Management.Automation.ItemNotFoundException]::new("Cannot find path '$p' because it does not exist.")
        $PSCmdlet.WriteError([System.Management.Automation.ErrorRecord]::new($ex, 'PathNotFound,Microsoft.PowerShell.Commands.InvokeItemCommand', 'ObjectNotFound', $p))
        continue
      }
      $files.Add($p)
    }
  }
  if ($files.Count -eq 0) { return }
  $s = twLoad
  foreach ($f in $files) {
    [void]$s.processes.Add([ordered]@{ FilePath = $f; ArgumentList = @(); Verb = 'open'; CommandLine = ''; Argv = @() })
  }
  twSave $s
}

function Wait-Process {
  [CmdletBinding(DefaultParameterSetName = 'Name')]
  param(
    [Parameter(Mandatory = $true, Position = 0, ParameterSetName = 'Name')][string[]]$Name,
    [Parameter(Mandatory = $true, ParameterSetName = 'Id')][Alias('PID', 'ProcessId')][int[]]$Id,
    [int]$Timeout
  )
  $s = twLoad
  $ids = if ($PSCmdlet.ParameterSetName -eq 'Id') { $Id } else { @() }
  $picked = [System.Collections.ArrayList]::new()
  foreach ($i in $ids) {
    $hit = @($s.running | Where-Object { [int]$_.Id -eq $i })
    if ($hit.Count -eq 0) {
      $ex = [System.ArgumentException]::new("Cannot find a process with the process identifier $i.")
      $PSCmdlet.WriteError([System.Management.Automation.ErrorRecord]::new($ex, 'NoProcessFoundForGivenId,Microsoft.PowerShell.Commands.WaitProcessCommand', 'ObjectNotFound', $i))
      continue
    }
    foreach ($h in $hit) { [void]$picked.Add($h) }
  }
  foreach ($n in @(if ($PSCmdlet.ParameterSetName -eq 'Name') { $Name })) {
    foreach ($h in @($s.running | Where-Object { twLike (twGet $_ 'Name' '') $n })) { [void]$picked.Add($h) }
  }
  # Each one ends, doing what it does as it ends.
  foreach ($h in $picked) {
    $exits = twGet $h 'Exits'
    if ($null -ne $exits -and (twGet $exits 'Write')) {
      [System.IO.File]::WriteAllText([string]$exits.Write, [string](twGet $exits 'Text' 'new'))
      [System.IO.File]::SetLastWriteTimeUtc([string]$exits.Write, [datetime]::UtcNow.AddMinutes(1))
    }
    $s.running.Remove($h)
    twLog $s 'Wait-Process' ([int]$h.Id)
  }
  twSave $s
}

function Start-Sleep {
  [CmdletBinding(DefaultParameterSetName = 'Seconds')]
  param(
    [Parameter(Mandatory = $true, Position = 0, ParameterSetName = 'Seconds')][double]$Seconds,
    [Parameter(Mandatory = $true, ParameterSetName = 'Milliseconds')][Alias('ms')][int]$Milliseconds
  )
  $s = twLoad
  if ((twGet $s 'clock' '') -ne 'fast') { Microsoft.PowerShell.Utility\Start-Sleep @PSBoundParameters; return }
  $secs = if ($PSCmdlet.ParameterSetName -eq 'Seconds') { $Seconds } else { $Milliseconds / 1000.0 }
  twLog $s 'Start-Sleep' $secs
  twSave $s
}

# What System.Drawing says of a printer: false for one it does not know.
function twSetting([string]$printer, [string]$what) {
  $p = twByName (twLoad) $printer
  if (-not $p) { return $false }
  [bool](twGet (twGet $p 'Settings' @{}) $what $false)
}

function New-Object {
  [CmdletBinding(DefaultParameterSetName = 'Net')]
  param(
    [Parameter(Mandatory = $true, Position = 0, ParameterSetName = 'Net')][string]$TypeName,
    [Parameter(Mandatory = $true, Position = 0, ParameterSetName = 'Com')][string]$ComObject,
    [Parameter(Position = 1, ParameterSetName = 'Net')][object[]]$ArgumentList,
    [System.Collections.IDictionary]$Property,
    [Parameter(ParameterSetName = 'Com')][switch]$Strict
  )
  if ($PSCmdlet.ParameterSetName -eq 'Com') {
    if ($ComObject -ne 'WScript.Shell') {
      $ex = [System.Runtime.InteropServices.COMException]::new("Retrieving the COM class factory for component $ComObject failed")
      $PSCmdlet.ThrowTerminatingError([System.Management.Automation.ErrorRecord]::new($ex, 'NoCOMClassIdentified,Microsoft.PowerShell.Commands.NewObjectCommand', 'ResourceUnavailable', $ComObject))
    }
    $shell = [pscustomobject]@{}
    $shell | Add-Member -MemberType ScriptMethod -Name CreateShortcut -Value {
      param([string]$path)
      $lnk = [pscustomobject][ordered]@{ FullName = $path; TargetPath = ''; Arguments = ''; IconLocation = ''; Description = ''; WorkingDirectory = '' }
      $lnk | Add-Member -MemberType ScriptMethod -Name Save -Value {
        $st = twLoad
        if (twDenied $st $null 'CreateShortcut' $this.FullName) { return }
        $st.shortcuts[$this.FullName] = [ordered]@{ TargetPath = $this.TargetPath; Arguments = $this.Arguments; IconLocation = $this.IconLocation; Description = $this.Description }
        twLog $st 'CreateShortcut' $this.FullName
        twSave $st
        [System.IO.File]::WriteAllText($this.FullName, 'shortcut')
      }
      $lnk
    }
    return $shell
  }
  if ($TypeName -eq 'System.Drawing.Printing.PrinterSettings') {
    $ps = [pscustomobject]@{ PrinterName = '' }
    $ps | Add-Member -MemberType ScriptProperty -Name SupportsColor -Value { twSetting $this.PrinterName 'SupportsColor' }
    $ps | Add-Member -MemberType ScriptProperty -Name CanDuplex -Value { twSetting $this.PrinterName 'CanDuplex' }
    $ps | Add-Member -MemberType ScriptProperty -Name IsValid -Value { twSetting $this.PrinterName 'IsValid' }
    $ps | Add-Member -MemberType ScriptProperty -Name PaperSizes -Value {
      $p = twByName (twLoad) $this.PrinterName
      if (-not $p) { return @() }
      @(foreach ($n in @(twGet (twGet $p 'Settings' @{}) 'PaperSizes' @())) { [pscustomobject]@{ PaperName = [string]$n } })
    }
    return $ps
  }
  Microsoft.PowerShell.Utility\New-Object @PSBoundParameters
}

function Add-Type {
  [CmdletBinding()]
  param(
    [Parameter(Mandatory = $true, ParameterSetName = 'Assembly')][string[]]$AssemblyName,
    [Parameter(Mandatory = $true, Position = 0, ParameterSetName = 'Source')][string]$TypeDefinition
  )
  # System.Drawing's printing is Windows' own; New-Object answers for it.
  if ($PSCmdlet.ParameterSetName -eq 'Assembly' -and $AssemblyName -contains 'System.Drawing') { return }
  Microsoft.PowerShell.Utility\Add-Type @PSBoundParameters
}

Export-ModuleMember -Function @(
  'Get-Printer', 'Add-Printer', 'Set-Printer', 'Remove-Printer',
  'Get-PrintJob', 'Remove-PrintJob',
  'Get-PrinterPort', 'Add-PrinterPort', 'Get-PrinterDriver', 'Add-PrinterDriver',
  'Get-PrintConfiguration', 'Set-PrintConfiguration', 'Get-PrinterProperty', 'Set-PrinterProperty',
  'Get-CimInstance', 'Set-CimInstance', 'Invoke-CimMethod',
  'Get-PnpDevice', 'Get-PnpDeviceProperty',
  'Get-Service', 'Restart-Service', 'Start-Service',
  'Get-WinEvent', 'Get-NetNeighbor',
  'Join-Path', 'Test-Path', 'Get-ItemProperty',
  'Start-Process', 'Invoke-Item', 'Wait-Process', 'Start-Sleep', 'New-Object', 'Add-Type'
)
