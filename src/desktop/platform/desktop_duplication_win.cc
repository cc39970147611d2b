// Desktop Duplication through the toolchain's own d3d11.h and dxgi1_2.h, with d3d11.dll loaded at run
// time so the program still starts where it is missing. A Direct3D 11 device on the default adapter, its
// first output duplicated; each frame's texture is copied on the GPU into one staging texture the CPU
// reads. Under Wine DuplicateOutput is not implemented, so the source there always takes its GDI path.
#include "desktop/platform/desktop_duplication_win.h"

#include <d3d11.h>
#include <dxgi1_2.h>

#include <iterator>

#include "desktop/platform/imaging_win.h"

namespace kv::desktop::win {
namespace {

template <class T>
void release(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

class DesktopDuplication final : public Duplication {
 public:
  ~DesktopDuplication() override {
    release();
    win::release(staging_);
    win::release(duplication_);
    win::release(context_);
    win::release(device_);
    if (library_) FreeLibrary(library_);
  }

  bool open(std::string& why) {
    library_ = LoadLibraryExW(L"d3d11.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!library_) return why = "d3d11.dll unavailable", false;
    auto create = reinterpret_cast<PFN_D3D11_CREATE_DEVICE>(
        reinterpret_cast<void*>(GetProcAddress(library_, "D3D11CreateDevice")));
    if (!create) return why = "D3D11CreateDevice unavailable", false;
    const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1, D3D_FEATURE_LEVEL_10_0,
                                        D3D_FEATURE_LEVEL_9_1};
    D3D_FEATURE_LEVEL level{};
    HRESULT hr = create(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, levels, UINT(std::size(levels)),
                        D3D11_SDK_VERSION, &device_, &level, &context_);
    if (FAILED(hr)) return why = hresultText("D3D11CreateDevice", hr), false;
    IDXGIDevice* dxgi = nullptr;
    IDXGIAdapter* adapter = nullptr;
    IDXGIOutput* output = nullptr;
    IDXGIOutput1* output1 = nullptr;
    struct Drop {
      IDXGIDevice*& a;
      IDXGIAdapter*& b;
      IDXGIOutput*& c;
      IDXGIOutput1*& d;
      ~Drop() { win::release(a), win::release(b), win::release(c), win::release(d); }
    } drop{dxgi, adapter, output, output1};
    if (FAILED(hr = device_->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void**>(&dxgi))))
      return why = hresultText("IDXGIDevice", hr), false;
    if (FAILED(hr = dxgi->GetAdapter(&adapter))) return why = hresultText("GetAdapter", hr), false;
    // With one monitor (the only case the stream serves) the first output of the adapter is the screen; a
    // screen on another adapter (hybrid graphics) answers not found here.
    if (FAILED(hr = adapter->EnumOutputs(0, &output))) return why = hresultText("EnumOutputs", hr), false;
    if (FAILED(hr = output->QueryInterface(__uuidof(IDXGIOutput1), reinterpret_cast<void**>(&output1))))
      return why = hresultText("IDXGIOutput1", hr), false;
    if (FAILED(hr = output1->DuplicateOutput(device_, &duplication_)))
      return why = hresultText("DuplicateOutput", hr), false;
    DXGI_OUTDUPL_DESC desc{};
    duplication_->GetDesc(&desc);
    if (desc.Rotation != DXGI_MODE_ROTATION_IDENTITY && desc.Rotation != DXGI_MODE_ROTATION_UNSPECIFIED)
      return why = "rotated output", false;
    if (desc.ModeDesc.Format != DXGI_FORMAT_B8G8R8A8_UNORM) return why = "output not 32-bit BGRA", false;
    width_ = int(desc.ModeDesc.Width), height_ = int(desc.ModeDesc.Height);
    D3D11_TEXTURE2D_DESC t{};
    t.Width = desc.ModeDesc.Width;
    t.Height = desc.ModeDesc.Height;
    t.MipLevels = 1;
    t.ArraySize = 1;
    t.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    t.SampleDesc.Count = 1;
    t.Usage = D3D11_USAGE_STAGING;
    t.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    if (FAILED(hr = device_->CreateTexture2D(&t, nullptr, &staging_))) return why = hresultText("staging texture", hr), false;
    return true;
  }

  int width() const override { return width_; }
  int height() const override { return height_; }

  Next next(unsigned timeoutMs, DuplicatedFrame& out, std::string& why) override {
    out = {};
    DXGI_OUTDUPL_FRAME_INFO info{};
    IDXGIResource* resource = nullptr;
    HRESULT hr = duplication_->AcquireNextFrame(timeoutMs, &info, &resource);
    if (hr == DXGI_ERROR_WAIT_TIMEOUT) return Next::timeout;
    // ACCESS_LOST: a mode change, a switch to the secure desktop, a full-screen program taking the output.
    if (FAILED(hr)) return why = hresultText("AcquireNextFrame", hr), Next::failed;
    held_ = true;
    if (info.LastPresentTime.QuadPart == 0) {  // only the pointer moved
      win::release(resource);
      return Next::frame;
    }
    ID3D11Texture2D* texture = nullptr;
    hr = resource->QueryInterface(__uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&texture));
    win::release(resource);
    if (FAILED(hr)) return why = hresultText("frame texture", hr), Next::failed;
    out.image = true;
    out.everything = true;
    if (info.TotalMetadataBufferSize > 0) {
      meta_.resize(info.TotalMetadataBufferSize);
      UINT used = 0;
      // Moves first: a moved rectangle's destination is changed as a dirty one is.
      if (SUCCEEDED(duplication_->GetFrameMoveRects(UINT(meta_.size()),
                                                    reinterpret_cast<DXGI_OUTDUPL_MOVE_RECT*>(meta_.data()), &used))) {
        const auto* m = reinterpret_cast<const DXGI_OUTDUPL_MOVE_RECT*>(meta_.data());
        for (UINT i = 0; i < used / sizeof(DXGI_OUTDUPL_MOVE_RECT); ++i) {
          out.dirty.push_back(rect(m[i].DestinationRect));
          // A scrolled window: the stream's copies take the shift as a hint (and check it themselves).
          if (m[i].SourcePoint.x == m[i].DestinationRect.left && m[i].SourcePoint.y != m[i].DestinationRect.top)
            out.shifts.push_back(int(m[i].SourcePoint.y - m[i].DestinationRect.top));
        }
        used = 0;
        if (SUCCEEDED(duplication_->GetFrameDirtyRects(UINT(meta_.size()), reinterpret_cast<RECT*>(meta_.data()), &used))) {
          const auto* d = reinterpret_cast<const RECT*>(meta_.data());
          for (UINT i = 0; i < used / sizeof(RECT); ++i) out.dirty.push_back(rect(d[i]));
          out.everything = false;
        }
      }
    }
    context_->CopyResource(staging_, texture);
    win::release(texture);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    if (FAILED(hr = context_->Map(staging_, 0, D3D11_MAP_READ, 0, &mapped)))
      return why = hresultText("staging map", hr), Next::failed;
    mapped_ = true;
    out.pixels = static_cast<const std::uint8_t*>(mapped.pData);
    out.stride = int(mapped.RowPitch);
    return Next::frame;
  }

  void release() override {
    if (mapped_) context_->Unmap(staging_, 0);
    if (held_) duplication_->ReleaseFrame();
    mapped_ = held_ = false;
  }

 private:
  static ChangeRect rect(const RECT& r) { return {int(r.left), int(r.top), int(r.right - r.left), int(r.bottom - r.top)}; }

  HMODULE library_ = nullptr;
  ID3D11Device* device_ = nullptr;
  ID3D11DeviceContext* context_ = nullptr;
  IDXGIOutputDuplication* duplication_ = nullptr;
  ID3D11Texture2D* staging_ = nullptr;
  int width_ = 0, height_ = 0;
  bool held_ = false, mapped_ = false;
  std::vector<std::uint8_t> meta_;
};

}  // namespace

std::unique_ptr<Duplication> openDesktopDuplication(std::string& why) {
  auto d = std::make_unique<DesktopDuplication>();
  if (!d->open(why)) return nullptr;
  return d;
}

}  // namespace kv::desktop::win
