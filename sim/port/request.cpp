// A request as the port driver builds it: the request block and its buffers.
#include <cstring>
#include <stdexcept>

#include "sim/port/port_driver.h"

namespace sim {

namespace {
// Fragment entries hold addresses as 32-bit words; where pointers are wider, the cast keeps only
// the low 32 bits.
u32 linear_of(const void* p) { return static_cast<u32>(reinterpret_cast<std::uintptr_t>(p)); }

// Size 0 yields a null pointer, so a request without data or sense bytes carries null buffers; the
// trailing () clears the array.
std::unique_ptr<u8[]> zeroed(u32 size) { return size ? std::unique_ptr<u8[]>(new u8[size]()) : nullptr; }
}  // namespace

// The block ends up holding raw pointers to this object's own buffers and members, such as
// host_device_, so the object has to stay at one address while the block is in use.
Request::Request(const RequestShape& shape) {
  if (shape.cdb.size() > sizeof(block_.srb.Cdb)) throw std::invalid_argument("a CDB holds at most 16 bytes");
  // Without this check the cast to u8 below would turn a length of 256 into 0.
  if (shape.sense_length > 0xFF) throw std::invalid_argument("SenseInfoBufferLength is one byte");

  SCSI_REQUEST_BLOCK& srb = block_.srb;
  srb.Length = sizeof(SCSI_REQUEST_BLOCK);
  srb.Function = shape.function;
  srb.PathId = shape.path;
  srb.TargetId = shape.target;
  srb.Lun = shape.lun;
  srb.CdbLength = static_cast<u8>(shape.cdb.size());
  if (!shape.cdb.empty()) std::memcpy(srb.Cdb, shape.cdb.data(), shape.cdb.size());  // checked above: it fits
  srb.SrbFlags = shape.direction == DataDirection::In ? SRB_FLAGS_DATA_IN
                 : shape.direction == DataDirection::Out ? SRB_FLAGS_DATA_OUT
                                                         : 0;
  srb.TimeOutValue = shape.timeout_seconds;

  data_length_ = shape.data_length;
  // A caller's buffer is borrowed: it is neither cleared nor freed here, and it must hold
  // data_length bytes and outlive the request.
  if (shape.caller_data) {
    data_ = shape.caller_data;
  } else {
    own_data_ = zeroed(data_length_);
    data_ = own_data_.get();
  }
  srb.DataTransferLength = data_length_;
  srb.DataBuffer = data_;

  sense_length_ = shape.sense_length;
  sense_ = zeroed(sense_length_);
  srb.SenseInfoBufferLength = static_cast<u8>(sense_length_);
  srb.SenseInfoBuffer = sense_.get();

  if (shape.host_request) {
    has_host_ = true;
    host_device_.FragmentShift = shape.fragment_shift;
    host_.Device = &host_device_;
    host_.Timeout1 = shape.host_timeout1;
    host_.Timeout2 = shape.host_timeout2;
    host_.TransferLength = shape.host_transfer_length;
    if (!shape.fragments.empty()) {
      u32 offset = 0;
      for (u32 bytes : shape.fragments) {
        // The shift count is tested first because shifting a 32-bit value by 32 or more is
        // undefined. With shift 9, 1536 bytes give 3 units and shift back to 1536, while 1000 come
        // back as 512 and are refused.
        if (shape.fragment_shift >= 32 || bytes == 0 || (bytes >> shape.fragment_shift) << shape.fragment_shift != bytes)
          throw std::invalid_argument("a fragment is a non-zero multiple of 1 << fragment_shift bytes");
        // offset never exceeds data_length_, so the subtraction cannot wrap, as offset + bytes
        // could. Fragments may cover less than the whole buffer.
        if (bytes > data_length_ - offset) throw std::invalid_argument("the fragments exceed the data buffer");
        fragments_.push_back(HostFragment{bytes >> shape.fragment_shift, linear_of(data_ + offset)});
        offset += bytes;
      }
      // The all-zero entry ends the list; refusing zero-length fragments keeps it unambiguous.
      fragments_.push_back(HostFragment{0, 0});
      host_.Flags |= kHostRequestFragmented;
      // The address is taken only after the last push_back, since growth can move the array.
      host_.FragmentList = fragments_.data();
    }
  } else if (!shape.fragments.empty()) {
    throw std::invalid_argument("a fragment list needs a host request");
  }
  block_.host_request_word = host_request();
}

std::unique_ptr<Request> Request::scsi(std::vector<u8> cdb, DataDirection direction, u32 data_length) {
  RequestShape shape;
  shape.cdb = std::move(cdb);
  shape.direction = direction;
  shape.data_length = data_length;
  return std::make_unique<Request>(shape);
}

// A sense length of 0 leaves the block with a null sense buffer.
std::unique_ptr<Request> Request::function(u8 srb_function) {
  RequestShape shape;
  shape.function = srb_function;
  shape.sense_length = 0;
  return std::make_unique<Request>(shape);
}

std::vector<u8> Request::data_bytes() const { return std::vector<u8>(data_, data_ + data_length_); }

// Copies the shorter of the two lengths: extra input is dropped, and 4 bytes into a 512-byte
// buffer leave the other 508 as they were.
void Request::fill_data(const std::vector<u8>& bytes) {
  const std::size_t n = bytes.size() < data_length_ ? bytes.size() : data_length_;
  for (std::size_t i = 0; i < n; ++i) data_[i] = bytes[i];
}

std::vector<u8> Request::sense_bytes() const { return std::vector<u8>(sense_.get(), sense_.get() + sense_length_); }

// The extension is all zero after each call. An equal size reuses the allocation, a different one
// frees it and any old pointer into it, and size 0 gives a null SrbExtension.
void Request::attach_extension(u32 size) {
  if (!extension_ || extension_size_ != size) {
    extension_ = zeroed(size);
    extension_size_ = size;
  } else {
    std::memset(extension_.get(), 0, size);
  }
  block_.srb.SrbExtension = extension_.get();
}

}  // namespace sim
