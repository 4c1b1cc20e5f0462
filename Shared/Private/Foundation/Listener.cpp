#include "Public/Listener.h"

#include <algorithm>

namespace Korvix
{

Listener::~Listener()
{
    UnregisterAll();
}

void Listener::AddRegistration(const ref_ptr<Receipt>& receipt, unsigned int key)
{
    m_registrations.push_back(RegInfo{receipt, key});
}

void Listener::DeleteRegistration(unsigned int key)
{
    auto it = std::find_if(m_registrations.begin(), m_registrations.end(),
                           [key](const RegInfo& info) { return info.key == key; });
    if (it == m_registrations.end())
    {
        return;
    }

    // Take the receipt out and erase the record before touching the receipt: disarming
    // it may release the registry, and nothing here should run on a half-updated list.
    ref_ptr<Receipt> receipt = it->receipt;
    m_registrations.erase(it);
    if (receipt)
    {
        receipt->Clear();
    }
}

void Listener::UnregisterAll()
{
    // Dropping a receipt calls back into its registry, which calls DeleteRegistration on
    // this listener and so erases records while we walk. Walking from the back keeps the
    // records still to be visited in place; the index is clamped in case a callback
    // erased more than its own record.
    size_t index = m_registrations.size();
    while (index > 0)
    {
        index = std::min(index, m_registrations.size());
        if (index == 0)
        {
            break;
        }
        --index;

        ref_ptr<Receipt> receipt = m_registrations[index].receipt;
        m_registrations[index].receipt = nullptr;
        // Releasing the last reference makes the receipt's unregister call.
        receipt = nullptr;
    }
}

} // namespace Korvix
