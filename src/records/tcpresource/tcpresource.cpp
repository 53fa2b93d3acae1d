/*
 * Checks TCP endpoint descriptors and converts them to and from a canonical CBOR frame. The same
 * validate runs before encoding and is handed to the shared record reader together with marshal,
 * so both directions keep one set of address rules. The loopback and feature checks also start
 * from validate, so they judge only well-formed endpoints.
 */
#include "records/tcpresource/tcpresource.h"

#include <algorithm>
#include <string>

#include "peer/cbor/cbor.h"

namespace cadrem::tcpresource {
namespace {

// 5 items:  129 | 1 | AddressFamily (4|6) | Address bstr(4|16) | Port (1..65535)
constexpr cbor::RecordFormat kFormat{.kind = kKind,
                                     .items = 5,
                                     .frame_code = kErrDescriptorInvalid,
                                     .version_code = kErrVersionMismatch,
                                     .non_canonical_code = kErrNonCanonical};

// Gives 16 for anything but family 4, so callers must refuse unknown families first.
size_t address_size(uint32_t family) { return family == kFamilyIpv4 ? 4 : 16; }

bool all_zero(ByteView b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; });
}

}  // namespace

Status validate(const Descriptor& d) {
  if (d.address_family != kFamilyIpv4 && d.address_family != kFamilyIpv6) {
    return fail(kErrFamilyInvalid);
  }
  // The length has to be settled before the address bytes are indexed below.
  if (d.address.size() != address_size(d.address_family)) return fail(kErrAddressInvalid);
  if (d.port == 0 || d.port > 65535) return fail(kErrPortInvalid);
  const Bytes& a = d.address;
  if (all_zero(a)) return fail(kErrUnspecified);
  if (d.address_family == kFamilyIpv4) {
    if (a == Bytes{255, 255, 255, 255}) return fail(kErrBroadcast);
    if (a[0] >= 224 && a[0] <= 239) return fail(kErrMulticast);
    return ok();
  }
  if (a[0] == 0xFF) return fail(kErrMulticast);
  // This is fe80::/10: fe80::1 and febf::1 are refused, while fec0::1 passes.
  if (a[0] == 0xFE && a[1] >= 0x80 && a[1] <= 0xBF) return fail(kErrLinkLocalScope);
  // Ten zero bytes and then FF FF, as in ::ffff:127.0.0.1.
  if (all_zero(ByteView(a).first(10)) && a[10] == 0xFF && a[11] == 0xFF) {
    return fail(kErrMappedForbidden);
  }
  return ok();
}

Result<Bytes> marshal(const Descriptor& d) {
  CADREM_TRY(validate(d));
  return cbor::begin_record(kFormat).uint(d.address_family).bytes(d.address).uint(d.port).output();
}

Result<Descriptor> unmarshal(ByteView frame) {
  return cbor::read_record(
      frame, kFormat,
      [](cbor::Decoder& dec) -> Result<Descriptor> {
        Descriptor d;
        CADREM_ASSIGN(d.address_family, dec.uint32(kErrFamilyInvalid));
        // Checked before the address is read, because the family decides how many bytes to expect.
        if (d.address_family != kFamilyIpv4 && d.address_family != kFamilyIpv6) {
          return fail(kErrFamilyInvalid);
        }
        CADREM_ASSIGN(d.address,
                      dec.bytes_exact(address_size(d.address_family), kErrAddressInvalid));
        CADREM_ASSIGN(d.port, dec.uint32(kErrPortInvalid));
        return d;
      },
      validate, marshal);
}

bool is_loopback(const Descriptor& d) {
  // An invalid descriptor counts as not loopback, which also keeps address[0] within bounds.
  if (!validate(d)) return false;
  if (d.address_family == kFamilyIpv4) return d.address[0] == 127;
  Bytes one(16, 0);
  one[15] = 1;
  return d.address == one;
}

Status validate_for_feature(featurecap::Feature feature, const Descriptor& d) {
  CADREM_TRY(validate(d));
  if (feature == kFeatureListenLoopback && !is_loopback(d)) {
    return fail(kErrListenerRequiresLoopback);
  }
  if (feature == kFeatureConnect || feature == kFeatureListenLoopback ||
      feature == kFeatureSshForward) {
    return ok();
  }
  // A valid endpoint with a feature other than 513, 514 or 515 ends here.
  return fail(kErrFeatureMismatch);
}

}  // namespace cadrem::tcpresource
