#ifndef DVP_DELTADVP_DELTADVP_H
#define DVP_DELTADVP_DELTADVP_H

// The host interface of the Delta DVP driver: the shared records and the exported functions.
// This folder, include/deltadvp/, is the library's whole public interface, installed as
// /usr/include/deltadvp/; its headers include Qt and one another, nothing else of the tree.
//
// Call order: SetComInfo first (every function that reads the settings does nothing before
// it), then RegistCallBackFuncIntf, FlashLocalRegister and the read list; then one thread runs
// the poll loop: ComCommunication, send the frame, DataCom with what arrived, and again. After a
// null frame, call ComCommunication again later without calling DataCom. Screens may call
// GetRegisterData and SetRegisterData from other threads at any time. The callback runs inside
// DataCom or ComCommunication and must not call any function of this interface but
// GetRegisterData and the address services.

#include "deltadvp/export.h"
#include "deltadvp/records.h"

#include "deltadvp/address_exports.h"

extern "C" {

DVP_EXPORT void SetComInfo(ComInfo *info);
DVP_EXPORT void FlashLocalRegister(int a, int b, int c);
DVP_EXPORT void RegistCallBackFuncIntf(HostCallback callback, int context);

DVP_EXPORT ComFrame *ComCommunication();
DVP_EXPORT int AddListWriteVar(VarInfo *var);
DVP_EXPORT int AddListReadVar(VarInfo *var);
DVP_EXPORT int DataCom(QByteArray *answer);

DVP_EXPORT int ReCreatReadVarList(QList<ReadItem> *items);
DVP_EXPORT int AddListOnceReadVar(VarInfo *var);

DVP_EXPORT int GetRegisterData(const QString &regType, int address, int station, QByteArray &bytes,
                               int count);
DVP_EXPORT int SetRegisterData(const QString &regType, int address, int station,
                               const QByteArray &data, int count);

} // extern "C"

#endif // DVP_DELTADVP_DELTADVP_H
