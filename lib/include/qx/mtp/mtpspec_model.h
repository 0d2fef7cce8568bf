// Camera identification: who made a camera, which model it is and which protocol drives it.
//
// Input: the Manufacturer and Model strings of the camera's DeviceInfo, which the camera itself
// reports (outside input of any length and content; they were read by the dataset parser). Nothing
// here fails or logs: an unrecognised maker or model gives MTPVENDOR_Invalid (6), MTPMODEL_None (184)
// and the Standard protocol, and the device layer logs what was found.
//
// The camera model table (mtp_camera_models) and the per-vendor rules are constant data generated
// from tools/mtpnames.txt; vendor extensions compare model numbers with the MTPMODEL_ constants.
//
// Calling order when a DeviceInfo has been read (and again whenever it is re-read): vendor, then the
// model given the vendor, then the protocol given both; the device stores all three.
#pragma once

#include "qx/mtp/mtp_dataset.h"
#include "qx/mtp/mtpnames_tables.h"

MtpVendor mtpspec_identify_vendor(const mtpdeviceinfo_t& info);
uint16_t mtpspec_identify_model(const mtpdeviceinfo_t& info, MtpVendor vendor);
// The DeviceInfo is not consulted: vendor and model decide.
MtpProtocol mtpspec_identify_protocol(const mtpdeviceinfo_t& info, MtpVendor vendor, uint16_t model);

// --- The same steps from the two strings themselves ---

// The maker from the Manufacturer string: a vendor name equal ignoring ASCII case, else the first of
// "CANON", "FUJIFILM", "NIKON", "SONY", "SIGMA" contained ignoring case; MTPVENDOR_Invalid when none.
// Ricoh is recognised only by its exact name.
MtpVendor mtpspec_identify_vendor_str(const string_t* manufacturer);

// The model number from the Model string: the vendor's first rule whose tokens are all among the
// upper-cased Model's tokens (split at " -_,.\t"), else mtpspec_model_find; MTPMODEL_None when none.
uint16_t mtpspec_identify_model_str(const string_t* model, MtpVendor vendor);

// The protocol that drives a camera of this vendor and model.
MtpProtocol mtpspec_identify_protocol_of(MtpVendor vendor, uint16_t model);

// The vendor's row whose name the Model string contains ignoring ASCII case, the longest such name
// and among equal lengths the earliest row; MTPMODEL_None when none.
uint16_t mtpspec_model_find(MtpVendor vendor, const string_t* model);

// The row's short name; the shared empty string for MTPMODEL_None and above.
const string_t* mtpspec_model_name(uint16_t model);
bool mtpspec_model_is_valid(uint16_t model);

// The vendor's rules themselves: mtpspec_model_rules (qx/mtp/mtpnames_tables.h).
