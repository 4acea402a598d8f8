// Ulmarion's lifecycle: construction, connect, disconnect and release.
// Application threads only; see facade/state.hpp for the locks.
#include <exception>
#include <system_error>
#include <thread>

#include "discovery/class_wide.hpp"
#include "facade/state.hpp"
#include "facade/version.hpp"
#include "commands/cport.hpp"
#include "transport/ethernet_port.hpp"
#include "transport/serial_port.hpp"

namespace Ulmara {

namespace {
constexpr size_t kMaxAddressLength = 255;
}  // namespace

Ulmarion::Ulmarion() : _pState(std::make_unique<tState>(this)) {}

Ulmarion::~Ulmarion() {
  Dispose();
  _pState->WaitRetired();
}

namespace {

/// Set on a receive thread whose port was handed to a thread of its own.
thread_local const Ulmarion::tState* t_retiredHere = nullptr;

/// The deleter of a facade's port. A port must not be destroyed on its own
/// receive thread (destruction joins it), which is where a callback that
/// disconnects or reconnects its object drops the last reference: such a port
/// is destroyed by a thread of its own once the callback has returned, and the
/// state waits for it before it goes.
struct tPortRetirer {
  Ulmarion::tState* state;
  void operator()(CPort* port) const {
    if (port == nullptr) return;
    if (!port->OnReceiveThread()) {
      delete port;
      return;
    }
    {
      std::lock_guard lock(state->_csRetiring);
      ++state->_iRetiring;
    }
    Ulmarion::tState* const s = state;
    try {
      std::thread([port, s] {
        delete port;
        std::lock_guard lock(s->_csRetiring);
        --s->_iRetiring;
        s->_cvRetired.notify_all();
      }).detach();
      t_retiredHere = s;
    } catch (const std::system_error&) {
      // No thread to join it: the closed port is left behind rather than the
      // process ended.
      port->ClosePort();
      std::lock_guard lock(s->_csRetiring);
      --s->_iRetiring;
    }
  }
};

}  // namespace

void Ulmarion::tState::WaitRetired() {
  // On a receive thread whose own port is being retired the wait could never
  // end (that port's destruction waits for this thread).
  if (t_retiredHere == this) return;
  std::unique_lock lock(_csRetiring);
  _cvRetired.wait(lock, [this] { return _iRetiring == 0; });
}

void Ulmarion::tState::Publish(std::unique_ptr<CPort> port) {
  port->SetFrameObserver(_pFrameObserver);
  facade::RegisterResultAdapters(*port);
  facade::RegisterEventAdapters(*port);
  std::shared_ptr<CPort> shared(port.release(), tPortRetirer{this});
  std::lock_guard lock(_csPort);
  _pPort.swap(shared);
}

std::shared_ptr<CPort> Ulmarion::tState::ReleasePort() {
  // _pPort changes only under the semaphore, which the caller holds.
  std::shared_ptr<CPort> old;
  {
    std::lock_guard lock(_csPort);
    old.swap(_pPort);
  }
  if (old != nullptr) {
    old->SetEventHandlerPortClosed(nullptr);
    // Closing at once unblocks a command stuck sending to a peer that does
    // not read; commands still holding the port then fail and let it go.
    old->ClosePort();
  }
  return old;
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
  std::shared_ptr<CPort> old = s.ReleasePort();

  tTVLErrorCode result = TVLEC_NoError;
  std::unique_ptr<CPort> port;
  const tConnectionType type =
      pstCommunicationConfig != nullptr ? pstCommunicationConfig->enConnectionType : static_cast<tConnectionType>(-1);
  try {
    if (type == CT_Serial) {
      const tSerial& serial = pstCommunicationConfig->stSerial;
      auto link = std::make_unique<CSerialPort>();
      if (!serial.sDevicePath.empty())
        link->SetDevicePath(serial.sDevicePath);
      else
        link->SetCommunicationParameter(serial.ubPort);
      link->SetCloseOnLineLoss(serial.bCloseOnLineLoss);
      link->SetSendTimeout(pstCommunicationConfig->udwSendTimeoutMs);
      port = std::make_unique<CPort>(std::move(link), &s);
      if (port->Connect(&sdwError) != 0) {
        port.reset();
        result = TVLEC_NotInitialized;
      }
    } else if (type == CT_Ethernet) {
      tEthernet& ethernet = pstCommunicationConfig->stEthernet;
      const bool addressValid = ethernet.sIPAddress.has_value() && ethernet.sIPAddress->size() <= kMaxAddressLength;
      if (ethernet.uwPort == 0) ethernet.uwPort = CEthernetPort::kDefaultPort;
      if (!addressValid) {
        // No half-made port is kept: commands answer TVLEC_NotInitialized.
        result = TVLEC_WrongParameters;
      } else {
        auto link = std::make_unique<CEthernetPort>();
        link->SetCommunicationParameter(ethernet.sIPAddress->c_str(), ethernet.uwPort);
        link->SetConnectTimeout(ethernet.udwConnectTimeoutMs);
        link->SetSendTimeout(pstCommunicationConfig->udwSendTimeoutMs);
        port = std::make_unique<CPort>(std::move(link), &s);
        if (port->Connect(&sdwError) != 0) {
          port.reset();
          result = TVLEC_NotInitialized;
        }
      }
    }
  } catch (const std::exception&) {
    // The port could not be made.
    port.reset();
    result = TVLEC_NotInitialized;
  }
  if (port != nullptr) s.Publish(std::move(port));
  s._semOpenAndClose.release();
  if (old != nullptr) old->StopReceiving();
  return result;  // `old` goes here, outside the semaphore
}

tTVLErrorCode Ulmarion::DisconnectNode() {
  tState& s = *_pState;
  if (s.LoadPort() == nullptr) return TVLEC_NoError;
  s._semOpenAndClose.acquire();
  std::shared_ptr<CPort> old = s.ReleasePort();
  s._semOpenAndClose.release();
  // Outside the semaphore: a callback of this very port (whose receive thread
  // is joined here) may be connecting meanwhile. Once it is joined no callback
  // of the old port runs, even while a command still holds the port.
  if (old != nullptr) old->StopReceiving();
  old.reset();
  return TVLEC_NoError;
}

void Ulmarion::Dispose() {
  DisconnectNode();
  if (!_pState->_bLeavesClassWide) discovery::ReleaseClassWide();
}

void Ulmarion::GetLibraryVersion(uint16_t& uwHVer, uint16_t& uwLVer, uint16_t& uwSubVer, uint32_t& udwBuild) {
  VER_GetSWVersionAndName(&uwHVer, &uwLVer, &uwSubVer, &udwBuild);
}

}  // namespace Ulmara
