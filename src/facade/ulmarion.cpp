// Ulmarion's lifecycle: construction, connect, disconnect and release.
// Application threads only; see facade/state.hpp for the locks.
#include <exception>

#include "discovery/class_wide.hpp"
#include "facade/state.hpp"
#include "facade/version.hpp"
#include "transport/ethernet_port.hpp"
#include "transport/serial_port.hpp"

namespace Ulmara {

namespace {
constexpr size_t kMaxAddressLength = 255;
}  // namespace

Ulmarion::Ulmarion() : _pState(std::make_unique<tState>(this)) {}

Ulmarion::~Ulmarion() { Dispose(); }

void Ulmarion::tState::Publish(std::unique_ptr<CPort> port) {
  facade::RegisterResultAdapters(*port);
  facade::RegisterEventAdapters(*port);
  std::unique_lock lock(_csPort);
  _pPort = std::move(port);
}

void Ulmarion::tState::ReleasePort() {
  // _pPort changes only under the semaphore, which the caller holds.
  CPort* port = _pPort.get();
  if (port == nullptr) return;
  port->SetEventHandlerPortClosed(nullptr);
  // Closing first unblocks a command stuck sending to a peer that does not
  // read; the exclusive lock then waits for the commands still in the port.
  port->ClosePort();
  std::unique_ptr<CPort> old;
  {
    std::unique_lock lock(_csPort);
    old = std::move(_pPort);
  }
  // Destroyed outside the lock: it joins the receive thread, whose callbacks
  // may be issuing commands.
  old.reset();
}

tTVLErrorCode Ulmarion::ConnectNode(tCommunicationConfig* pstCommunicationConfig) {
  int32_t sdwError = 0;
  return ConnectNodeEx(pstCommunicationConfig, sdwError);
}

tTVLErrorCode Ulmarion::ConnectNodeEx(tCommunicationConfig* pstCommunicationConfig, int32_t& sdwError) {
  DisconnectNode();
  tState& s = *_pState;
  s._semOpenAndClose.acquire();
  // Another ConnectNodeEx may have connected since DisconnectNode returned.
  s.ReleasePort();

  tTVLErrorCode result = TVLEC_NoError;
  std::unique_ptr<CPort> port;
  const tConnectionType type =
      pstCommunicationConfig != nullptr ? pstCommunicationConfig->enConnectionType : static_cast<tConnectionType>(-1);
  try {
    if (type == CT_Serial) {
      const tSerial& serial = pstCommunicationConfig->stSerial;
      auto p = std::make_unique<CSerialPort>(&s);
      if (!serial.sDevicePath.empty())
        p->SetDevicePath(serial.sDevicePath);
      else
        p->SetCommunicationParameter(serial.ubPort);
      port = std::move(p);
      if (port->Connect(&sdwError) != 0) {
        port.reset();
        result = TVLEC_NotInitialized;
      }
    } else if (type == CT_Ethernet) {
      tEthernet& ethernet = pstCommunicationConfig->stEthernet;
      auto p = std::make_unique<CEthernetPort>(&s);
      const bool addressValid = ethernet.sIPAddress.has_value() && ethernet.sIPAddress->size() <= kMaxAddressLength;
      if (ethernet.uwPort == 0) ethernet.uwPort = CEthernetPort::kDefaultPort;
      if (!addressValid) {
        // The half-made port is not kept: commands answer TVLEC_NotInitialized.
        result = TVLEC_WrongParameters;
      } else {
        p->SetCommunicationParameter(ethernet.sIPAddress->c_str(), ethernet.uwPort);
        port = std::move(p);
        if (port->Connect(&sdwError) != 0) {
          port.reset();
          result = TVLEC_NotInitialized;
        }
      }
    }
  } catch (const std::exception&) {
    // The port (or its receive thread) could not be made.
    port.reset();
    result = TVLEC_NotInitialized;
  }
  if (port != nullptr) s.Publish(std::move(port));
  s._semOpenAndClose.release();
  return result;
}

tTVLErrorCode Ulmarion::DisconnectNode() {
  tState& s = *_pState;
  {
    std::shared_lock lock(s._csPort);
    if (s._pPort == nullptr) return TVLEC_NoError;
  }
  s._semOpenAndClose.acquire();
  s.ReleasePort();
  s._semOpenAndClose.release();
  return TVLEC_NoError;
}

void Ulmarion::Dispose() {
  DisconnectNode();
  discovery::ReleaseClassWide();
}

void Ulmarion::GetLibraryVersion(uint16_t& uwHVer, uint16_t& uwLVer, uint16_t& uwSubVer, uint32_t& udwBuild) {
  VER_GetSWVersionAndName(&uwHVer, &uwLVer, &uwSubVer, &udwBuild);
}

}  // namespace Ulmara
