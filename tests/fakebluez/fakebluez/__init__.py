"""A fake BlueZ for tests: owns org.bluez on a private system bus and plays the adapter
and the maker's devices, so Qt Bluetooth's real BlueZ backend runs end to end.

Run:  ZYR_PYTHON -m fakebluez --bus ADDRESS [--delays JSON] [--mtu N] [--adv-interval MS]
          [--temporary-timeout MS] [--connect-timeout MS]
(with tests/fakebluez on PYTHONPATH).  The peer prints "READY" on stdout once it owns
org.bluez and com.zyrtest.FakeBluez, and exits when the bus goes away, on SIGTERM or SIGINT or
on Shutdown().  With ZYR_FAKEBLUEZ_RECORD naming a file, it writes there as it exits what a
test asks after the peer has gone: each device's state and operations, and "calls": who called
Connect and Disconnect (op, client, address), with seq numbers shared with the operations.
The C++ fixture in tests/support/fakebluezfixture.h starts bus and peer for a test.

It refuses what BlueZ 5.66 refuses (see bluez.py): no advertisement reaches a client while
the adapter is off or no client discovers; a silent, unconnected device is removed after
--temporary-timeout (BlueZ's TemporaryTimeout, 30 s) and comes back as a new object when
heard; a Connect to a device off the air fails after --connect-timeout (20 s); Disconnect
fails a pending Connect, and is answered before Connected turns false; the MTU shows only
while connected, 23 until exchanged; writes
follow BlueZ's rules on type, offset, length and a pending write; notify sessions outlive a
disconnect.

Modules
  bus.py      BusObject (typed properties, Properties, Introspect) and the ObjectManager.
  bluez.py    AgentManager1 (/org/bluez), Adapter1 (/org/bluez/hci0), Device1 and the
              GattService1/Characteristic1/Descriptor1 objects with BlueZ 5.66 behaviour.
  devices.py  VirtualDevice (base), Service/Characteristic (GATT tables), the device type
              registry and `hooks` (advertisement payload, reboot into bootloader).
  limiter.py  device types "limiter" and "fsr_logger".
  race.py     a race as a limiter measures it: its logs, and its telemetry and adverts while
              it races.
  control.py  the control interface for tests.
  peer.py     the Peer (bus connection, devices, delays, timers).
  adv.py      advertisement encoder (installs hooks.adv_payload).
  dfu.py      the Secure DFU bootloader device (installs hooks.reboot_into_bootloader).
  ../test_peer.py  checks the BlueZ behaviours with a plain D-Bus client (ctest fakebluez_peer).

Adding a device type
  Create fakebluez/<name>.py (it is imported automatically at start; a module-level
  install(hooks) function, if present, is called with devices.hooks):

      from .devices import VirtualDevice, Service, Characteristic, register_device_type

      class MyDevice(VirtualDevice):
          def gatt_table(self):           # exported after Connect, before ServicesResolved
              return [Service("0000fe59-0000-1000-8000-00805f9b34fb",
                              [Characteristic(UUID, ["write", "notify"])])]
          def on_read(self, char): return b"..."          # or raise BluezError(...)
          def check_write(self, char, value, wtype): ...  # raise to refuse the write
          def on_write(self, char, value, wtype):         # after the write is confirmed
              self.notify(UUID, b"...")                   # sent only if the client enabled it
          def on_connect(self) / on_disconnect(self) / on_notify(self, char, enabled)
          def control_mything(self, **args): return {...} # reachable through Call()

      register_device_type("mydevice", MyDevice)

  Useful members: self.peer (later(ms, fn, *args), delays, devices, add_device),
  self.options (AddDevice JSON), self.faults, self.record(op, **fields),
  self.drop_link(), self.set_properties(Name=..., Alias=..., RSSI=..., ManufacturerData=
  {0x0059: bytes}), self.advertise(payload), self.report(RSSI=..., UUIDs=...) (one
  advertisement without a maker payload).
  The radio: self.stop_advertising() / self.start_advertising() (set_advertising(bool)) put
  the device off and on the air; off the air nothing it advertises is heard and a Connect
  fails after the connection time-out.  Advertisements reach clients only while the adapter
  is powered and some client discovers (advertise/report return False otherwise).
  The link: self.link_mtu (None unconnected, 23 until the exchange, then the smaller of
  --mtu and the device's option "mtu"); self.max_command_size() (link_mtu - 3).
  Options every type takes: name, rssi, mtu, temporary (false: never removed when silent).
  Hooks: devices.hooks.adv_payload(device) -> 12 bytes or None is called every
  --adv-interval ms for each advertising device; devices.hooks.reboot_into_bootloader(device)
  runs after a limiter confirmed the buttonless DFU request and dropped its link.

Control interface (bus name com.zyrtest.FakeBluez, object /control,
interface com.zyrtest.FakeBluez.Control; JSON text for structured arguments, hex for bytes):
  Ping() -> "pong";  ListDeviceTypes() -> as;  Shutdown()
  AddDevice(type, address, options_json) -> device path;  RemoveDevice(address)
  SetDeviceProperties(address, json)  Name, Alias, RSSI (null removes), ManufacturerData
                                      {"0x0059": hex}, ServiceData, UUIDs, Advertising (bool)
  Advertise(address, payload_hex)     one advertisement with company 0x0059
  SetFaults(address, json)            merge; a null value removes a fault;  ClearFaults(address)
                                      address "": the adapter's (fail_discovery: n refusals)
  RebuildGatt(address)                re-export the GATT objects (after missing_* faults)
  SetDelays(json)                     connect, resolve, read, write, disconnect, notify, mtu (ms)
  SetTimeouts(json)                   {"temporary": ms, "connect": ms}
  SetPowered(bool);  DropLink(address)
  ReleaseDisconnect(address) -> bool   ends the link whose Disconnect the fault
                                      hold_disconnect holds (false: none held)
  GetOperations(address) -> JSON list of {seq, t (ms), op, uuid, value (hex), type, ...};
                          address "" gives the adapter's (discovery) operations
  ClearOperations(address)
  Notify(address, uuid, hex) -> sent;  GetState(address) -> JSON
  Call(address, method, args_json) -> JSON   device-type control_<method>(**args)

Operations recorded: connect, connect_refused, connect_timeout, connect_cancelled,
services_resolved, mtu_exchanged, disconnect, disconnect_held, drop, power-off, removed, removed_temporary,
device_added, advertising_on, advertising_off, restart_held, read, read_failed, read_unanswered, write,
write_failed, write_unanswered, start_notify, start_notify_again (a client's StartNotify on
the session it holds), stop_notify, notify_registered, notify, indicate, notify_dropped,
notify_suppressed, desc_read, desc_write; the adapter's:
set_discovery_filter, start_discovery, start_discovery_failed, stop_discovery, power_on,
power_off.
"""
