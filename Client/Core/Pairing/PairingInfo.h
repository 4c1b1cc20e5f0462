#pragma once

#include <string>
#include <vector>

#include "Public/IPAddressV4.h"
#include "Public/XString.h"

namespace Korvix
{

// The text that begins every pairing offer.
static constexpr char kPairingStringPrefix[] = "Kvx>";

// A visual pairing offer: the receiver's addresses, its port and two keys, and its text
// form, carried from one device to the other inside a QR tag.
//
// Text: the prefix, then tokens each followed by ';':
//   address count N; N addresses (four numbers joined by '.'); port; local key; remote key
// Every number in lower-case hexadecimal without leading zeros or sign ("0" for zero).
// For 192.168.1.20 and 10.0.0.5 on port 20603: "Kvx>2;c0.a8.1.14;a.0.0.5;507b;<k>;<k>;".
//
// A plain value; no thread concerns of its own.
class PairingInfo
{
public:
    PairingInfo();

    const std::vector<IPAddressV4>& GetAddresses() const { return m_addresses; }
    void SetAddresses(const std::vector<IPAddressV4>& addresses) { m_addresses = addresses; }
    // The address at `index` as dotted decimal text; null for an index outside the offer.
    ref_ptr<XString> GetAddressText(int index) const;
    unsigned short GetPort() const { return m_port; }
    void SetPort(unsigned short port) { m_port = port; }
    int GetLocalKey() const { return m_localKey; }
    void SetLocalKey(int key) { m_localKey = key; }
    int GetRemoteKey() const { return m_remoteKey; }
    void SetRemoteKey(int key) { m_remoteKey = key; }

    // The text of the current fields. A negative key is written as its 32-bit pattern,
    // which Decode refuses; the makers only draw keys from 1 to 2147483647.
    std::string Encode() const;

    // Parses an offer read from a camera image. True when the text is an offer: the
    // prefix, a positive count no larger than the tokens after it can hold (one token an
    // address, then three more), that many addresses of exactly four pieces, then a port
    // (its low 16 bits, which must not be 0) and two keys. Numbers are read as the
    // standard base-16 conversion reads them (leading blanks, a sign and "0x" accepted,
    // reading stops at the first non-digit); a token without digits or a value outside
    // the signed 32-bit range refuses the text. Empty tokens are skipped, tokens after the
    // remote key ignored. After false the fields are meaningless.
    bool Decode(const std::string& text);

    // The text for a log line: when it reads as an offer, its two keys are each shown as
    // "*"; everything else as it is.
    static std::string MaskKeys(const std::string& text);

private:
    std::vector<IPAddressV4> m_addresses;
    unsigned short m_port;
    int m_localKey;
    int m_remoteKey;
};

} // namespace Korvix
