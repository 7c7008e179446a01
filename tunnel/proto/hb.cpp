/*
 * Encodes, decodes and prints the heartbeat message and the seed it may carry. `HeartBeatMsg`
 * nests the seed by calling the seed's own `Size`, `Marshal` and `Unmarshal`, while both text
 * forms go through `WriteSeed`, so the rule on what a log may show lives in one place. Field
 * numbers are repeated in the size, encode and decode methods and must stay in step.
 */
#include "tunnel/proto/hb.h"

#include "tunnel/proto/wire.h"

namespace tunnel::proto {

using wire::Decoder;
using wire::Key;

namespace {

// Returns null for a number without a name, which does occur: proto3 enumerations are open, so a
// peer may send values not listed here. The spellings, PING_PORTCHAGE included, are part of the
// text form, which the oracle test compares with libprotobuf's.
const char* Name(HeartBeatMsgType t) {
  switch (t) {
    case HeartBeatMsgType::INVALID_MSG:
      return "INVALID_MSG";
    case HeartBeatMsgType::PING_INITIAL:
      return "PING_INITIAL";
    case HeartBeatMsgType::PONG_INITIAL:
      return "PONG_INITIAL";
    case HeartBeatMsgType::PING_PORTCHAGE:
      return "PING_PORTCHAGE";
    case HeartBeatMsgType::PONG_PORTCHANGE:
      return "PONG_PORTCHANGE";
    case HeartBeatMsgType::PING:
      return "PING";
  }
  return nullptr;
}

const char* Name(SeedStatus s) {
  switch (s) {
    case SeedStatus::SEEDSTATUS_INVALID:
      return "SEEDSTATUS_INVALID";
    case SeedStatus::Created:
      return "Created";
    case SeedStatus::Active:
      return "Active";
    case SeedStatus::Expired:
      return "Expired";
    case SeedStatus::Disabled:
      return "Disabled";
  }
  // Reached for numbers outside the list, as in the overload above; callers must test for null
  // before using the result as text.
  return nullptr;
}

// Enumerations travel as the varint of their sign-extended 64-bit value.
uint64_t EnumWire(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

}  // namespace

std::string String(HeartBeatMsgType t) {
  const char* n = Name(t);
  // The null test has to come first, since building a std::string from a null pointer is
  // undefined. A value of 7 has no name and gives "7".
  return n != nullptr ? n : std::to_string(static_cast<int32_t>(t));
}

std::string String(SeedStatus s) {
  const char* n = Name(s);
  return n != nullptr ? n : std::to_string(static_cast<int32_t>(s));
}

// The status goes through `EnumWire` here and in `Marshal`, and both must do the same. A status of
// -1 sign-extends to 64 bits and takes a ten-byte varint, 11 bytes with its key; converting it as
// a 32-bit number would give only five and differ from protobuf's encoding.
size_t Seed::Size() const {
  return wire::StringFieldSize(1, Id) + wire::StringFieldSize(2, PublicSeed) +
         wire::UintFieldSize(3, CreationTime) + wire::UintFieldSize(4, ActivationTime) +
         wire::UintFieldSize(5, ExpirationTime) + wire::StringFieldSize(6, Hash) +
         wire::UintFieldSize(7, EnumWire(static_cast<int32_t>(Status))) +
         wire::UintFieldSize(8, SeedIDInEp) + XXX_unrecognized.size();
}

std::vector<uint8_t> Seed::Marshal() const {
  std::vector<uint8_t> out;
  out.reserve(Size());
  wire::PutString(out, 1, Id);
  wire::PutString(out, 2, PublicSeed);
  wire::PutUint(out, 3, CreationTime);
  wire::PutUint(out, 4, ActivationTime);
  wire::PutUint(out, 5, ExpirationTime);
  wire::PutString(out, 6, Hash);
  wire::PutUint(out, 7, EnumWire(static_cast<int32_t>(Status)));
  wire::PutUint(out, 8, SeedIDInEp);
  out.insert(out.end(), XXX_unrecognized.begin(), XXX_unrecognized.end());
  return out;
}

rt::Error Seed::Unmarshal(std::span<const uint8_t> data) {
  return wire::DecodeMessage(data, "Seed", [this](Decoder& d, const Key& k) {
    switch (k.field) {
      case 1:
        return d.String(k, "Id", &Id);
      case 2:
        return d.String(k, "PublicSeed", &PublicSeed);
      case 3:
        return d.Uint64(k, "CreationTime", &CreationTime);
      case 4:
        return d.Uint64(k, "ActivationTime", &ActivationTime);
      case 5:
        return d.Uint64(k, "ExpirationTime", &ExpirationTime);
      case 6:
        return d.String(k, "Hash", &Hash);
      case 7:
        return d.Enum(k, "Status", &Status);
      // Numbers outside the named ones are kept, not refused, so that re-encoding gives back the
      // same bytes. Code that switches on `Status` has to expect them.
      case 8:
        return d.Uint32(k, "SeedIDInEp", &SeedIDInEp);
      default:
        return d.Unknown(k, &XXX_unrecognized);
    }
  });
}

namespace {
// The hash is left out: it is key material, and the text form is written to logs.
void WriteSeed(wire::TextWriter& w, const Seed& s) {
  if (!s.Id.empty()) w.Str("Id", s.Id);
  if (!s.PublicSeed.empty()) w.Str("publicSeed", s.PublicSeed);
  if (s.CreationTime != 0) w.Uint("creationTime", s.CreationTime);
  if (s.ActivationTime != 0) w.Uint("activationTime", s.ActivationTime);
  if (s.ExpirationTime != 0) w.Uint("expirationTime", s.ExpirationTime);
  if (s.Status != SeedStatus::SEEDSTATUS_INVALID) {
    // The number goes along with the name because `Name` gives null for a value it does not know.
    w.Enum("status", static_cast<int32_t>(s.Status), Name(s.Status));
  }
  if (s.SeedIDInEp != 0) w.Uint("seedIDInEp", s.SeedIDInEp);
  w.Unknown(s.XXX_unrecognized);
}
}  // namespace

std::string Seed::String() const {
  wire::TextWriter w;
  WriteSeed(w, *this);
  return w.Take();
}

const Seed& HeartBeatMsg::GetNewSeed() const {
  // Built once, on first use, and kept until the program ends, so the reference stays valid for a
  // message without a seed. A reference to a seed that is present lasts only as long as the
  // message keeps that seed.
  static const Seed kEmpty;
  return NewSeed ? *NewSeed : kEmpty;
}

size_t HeartBeatMsg::Size() const {
  size_t n = wire::StringFieldSize(1, EpID) + wire::StringFieldSize(2, DeviceID) +
             wire::StringFieldSize(3, SeedID) + wire::StringFieldSize(4, PeerDeviceID) +
             wire::StringFieldSize(5, PeerSeedID) + wire::UintFieldSize(6, TransID) +
             wire::UintFieldSize(7, TxTime) + wire::UintFieldSize(8, RxTime) +
             wire::UintFieldSize(9, EnumWire(static_cast<int32_t>(Msg))) +
             wire::StringFieldSize(10, PeerEpID) + XXX_unrecognized.size();
  // Presence counts here, not content. An empty seed still adds 2 bytes, one for the key and one
  // for the length 0; a seed of 200 bytes adds 203, because its length needs a two-byte varint.
  if (NewSeed) {
    size_t s = NewSeed->Size();
    n += wire::KeySize(11) + wire::VarintSize(s) + s;
  }
  return n;
}

std::vector<uint8_t> HeartBeatMsg::Marshal() const {
  std::vector<uint8_t> out;
  out.reserve(Size());
  wire::PutString(out, 1, EpID);
  wire::PutString(out, 2, DeviceID);
  wire::PutString(out, 3, SeedID);
  wire::PutString(out, 4, PeerDeviceID);
  wire::PutString(out, 5, PeerSeedID);
  wire::PutUint(out, 6, TransID);
  wire::PutUint(out, 7, TxTime);
  wire::PutUint(out, 8, RxTime);
  wire::PutUint(out, 9, EnumWire(static_cast<int32_t>(Msg)));
  wire::PutString(out, 10, PeerEpID);
  if (NewSeed) {
    // Written whenever present, also when every field is zero.
    std::vector<uint8_t> seed = NewSeed->Marshal();
    // The length stands before the content, which is why the seed is encoded into its own buffer
    // first. Key, length and bytes must follow in this order.
    wire::PutKey(out, 11, wire::kBytes);
    wire::PutVarint(out, seed.size());
    out.insert(out.end(), seed.begin(), seed.end());
  }
  out.insert(out.end(), XXX_unrecognized.begin(), XXX_unrecognized.end());
  return out;
}

rt::Error HeartBeatMsg::Unmarshal(std::span<const uint8_t> data) {
  return wire::DecodeMessage(data, "HeartBeatMsg", [this](Decoder& d, const Key& k) {
    switch (k.field) {
      case 1:
        return d.String(k, "EpID", &EpID);
      case 2:
        return d.String(k, "DeviceID", &DeviceID);
      case 3:
        return d.String(k, "SeedID", &SeedID);
      case 4:
        return d.String(k, "PeerDeviceID", &PeerDeviceID);
      case 5:
        return d.String(k, "PeerSeedID", &PeerSeedID);
      case 6:
        return d.Uint32(k, "TransID", &TransID);
      case 7:
        return d.Uint64(k, "TxTime", &TxTime);
      case 8:
        return d.Uint64(k, "RxTime", &RxTime);
      case 9:
        return d.Enum(k, "Msg", &Msg);
      case 10:
        return d.String(k, "PeerEpID", &PeerEpID);
      case 11: {
        std::span<const uint8_t> sub;
        // Returning before the seed is created means that a field that cannot be read does not
        // make an absent seed look present.
        if (auto err = d.Message(k, "NewSeed", &sub)) return err;
        // A repeated occurrence merges into the seed already present. The seed's own decoder
        // has no nested messages, so this goes one level deep and no further.
        if (!NewSeed) NewSeed.emplace();
        // An example of the merge: if the first occurrence carries Id "a" and the second only
        // status 2, the result has Id "a" and status `Active`. Creating a new seed each time would
        // lose the Id.
        return NewSeed->Unmarshal(sub);
      }
      default:
        return d.Unknown(k, &XXX_unrecognized);
    }
  });
}

// The labels follow the schema's own mixed spelling ("epID" but "TxTime"), and the oracle test
// compares the line exactly, so evening them out would break it.
std::string HeartBeatMsg::String() const {
  wire::TextWriter w;
  if (!EpID.empty()) w.Str("epID", EpID);
  if (!DeviceID.empty()) w.Str("deviceID", DeviceID);
  if (!SeedID.empty()) w.Str("seedID", SeedID);
  if (!PeerDeviceID.empty()) w.Str("peerDeviceID", PeerDeviceID);
  if (!PeerSeedID.empty()) w.Str("peerSeedID", PeerSeedID);
  if (TransID != 0) w.Uint("transID", TransID);
  if (TxTime != 0) w.Uint("TxTime", TxTime);
  if (RxTime != 0) w.Uint("RxTime", RxTime);
  if (Msg != HeartBeatMsgType::INVALID_MSG) w.Enum("msg", static_cast<int32_t>(Msg), Name(Msg));
  if (!PeerEpID.empty()) w.Str("peerEpID", PeerEpID);
  if (NewSeed) {
    // The opening and closing calls must enclose `WriteSeed`. They depend on presence alone, so a
    // seed with no fields set still appears in the text.
    w.BeginMessage("newSeed");
    WriteSeed(w, *NewSeed);
    w.EndMessage();
  }
  w.Unknown(XXX_unrecognized);
  return w.Take();
}

}  // namespace tunnel::proto
