// Between the plain message values and the generated protocol messages.
// Includes generated headers: only for code that speaks the wire itself.
#pragma once

#include "signal/client/message.hpp"
#include "signal/proto/signalexchange.pb.h"

namespace sl::signal {

void ToProto(const Body& in, signalexchange::Body* out);
Body FromProto(const signalexchange::Body& in);
void ToProto(const EncryptedMessage& in, signalexchange::EncryptedMessage* out);
EncryptedMessage FromProto(const signalexchange::EncryptedMessage& in);

}  // namespace sl::signal
