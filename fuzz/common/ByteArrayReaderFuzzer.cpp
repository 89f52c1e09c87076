// Drives ByteArrayReader with an operation script taken from the input: every read either
// succeeds within the data or fails with one of the stack's own failures; values that are read
// successfully survive a write/read round trip.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/Exceptions.h"

using namespace tarnwell::ssh;

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

void step(ByteArrayReader& r, uint8_t op) {
    switch (op % 12) {
        case 0:
            r.read();
            break;
        case 1:
            r.readBoolean();
            break;
        case 2:
            r.readShort();
            break;
        case 3:
            r.readInt();
            break;
        case 4:
            r.readUINT64();
            break;
        case 5: {
            auto bytes = r.readBinaryString();
            ByteArrayWriter w;
            w.writeBinaryString(bytes);
            ByteArrayReader back(w.view());
            check(back.readBinaryString() == bytes);
            break;
        }
        case 6: {
            std::string text = r.readString();
            ByteArrayWriter w;
            w.writeString(text);
            ByteArrayReader back(w.view());
            // Decoding repairs malformed UTF-8, so the repaired text is stable.
            check(back.readString() == text);
            break;
        }
        case 7: {
            BigInteger v = r.readBigInteger();
            ByteArrayWriter w;
            w.writeBigInteger(v);
            ByteArrayReader back(w.view());
            check(back.readBigInteger() == v);
            break;
        }
        case 8:
            check(r.readMPINT32().signum() >= 0);
            break;
        case 9:
            r.skip(r.read());
            break;
        case 10: {
            uint8_t buf[16];
            size_t n = r.read(buf);
            check(n <= sizeof buf);
            break;
        }
        case 11:
            r.reset();
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    // The first byte says how many script bytes follow; the rest is the data to parse.
    size_t scriptLen = data[0] % 16;
    if (size < 1 + scriptLen) {
        return 0;
    }
    std::span<const uint8_t> script(data + 1, scriptLen);
    std::span<const uint8_t> payload(data + 1 + scriptLen, size - 1 - scriptLen);
    ByteArrayReader r(payload);
    for (uint8_t op : script) {
        try {
            step(r, op);
        } catch (const Exception&) {
            // Every failure is one of ours; nothing else may escape.
        }
        check(r.available() <= payload.size());
        check(r.getPosition() <= payload.size());
    }
    return 0;
}
